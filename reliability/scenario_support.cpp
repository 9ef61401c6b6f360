#include "scenario_support.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

uint32_t seed = 20261216;

} // namespace

uint32_t Random()
{
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

bool IsDigits(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// A reply as the protocol defines it: at most 79 characters, digits or the error text.
bool WellFormedReply(const char* reply)
{
    return strlen(reply) <= MaxPathLength &&
           (IsDigits(reply) || strncmp(reply, ErrorReplyPrefix, strlen(ErrorReplyPrefix)) == 0);
}

void Check(ScenarioFigures* f, ClientResult result, const char* reply, long expected)
{
    ++f->requests;
    if (result == ClientTimedOut || result == ClientBusy) { // not served in time
        ++f->lost;
        return;
    }
    if (result != ClientOk || !WellFormedReply(reply)) {
        ++f->failures;
        return;
    }
    if (expected == -1 && IsDigits(reply))
        ++f->failures; // a count for something that names no file
    if (expected >= 0 && (!IsDigits(reply) || atol(reply) != expected))
        ++f->failures;
}

void AskFixture(ClientChannel* client, int n, ScenarioFigures* f)
{
    char path[MAX_PATH];
    char reply[RegionSize];
    FixturePath(n, path, sizeof path);
    Check(f, ExchangeRequest(client, path, reply, sizeof reply, ReplyTimeoutMs), reply, FixtureSpaces(n));
}

bool Open(ClientChannel* client, ScenarioFigures* f)
{
    DWORD error = 0;
    if (OpenClientChannel(client, &error) == ClientOk)
        return true;
    ++f->crashes;
    snprintf(f->note, sizeof f->note, "the service's objects cannot be opened (%lu)", error);
    return false;
}

void Usage(Suite* suite, long* handles, long* memory)
{
    // After a reply the service still writes "WaitClient...", holding the log file open for a
    // moment, and a loaded machine can stretch that moment: a handle held in passing is in some
    // counts only, so the least of several spread over a while is the idle count.
    *handles = LONG_MAX;
    for (int sample = 0; sample < 5; ++sample) {
        Sleep(20);
        long now = 0;
        ProcessUsage(suite->process, &now, memory);
        if (now < *handles)
            *handles = now;
    }
}

// Growth against a baseline taken after a warm-up of the same work: any new handle is a leak; the
// working set may move by a page or two.
constexpr long MemoryToleranceKiB = 256;

void EndUsage(Suite* suite, ScenarioFigures* f, long handles, long memory)
{
    long nowHandles = 0, nowMemory = 0;
    Usage(suite, &nowHandles, &nowMemory);
    f->handleDelta = nowHandles - handles;
    f->memoryDeltaKiB = nowMemory - memory;
    if (f->handleDelta > 0 || f->memoryDeltaKiB > MemoryToleranceKiB)
        ++f->failures;
    if (!ServiceUp(suite))
        ++f->crashes;
}

void Restart(Suite* suite, ScenarioFigures* f)
{
    CloseHandle(suite->process);
    SetLastError(0);
    suite->process = StartAndWait(&suite->service);
    if (!suite->process) {
        // Say why, so that a restart that fails once in many runs can be told apart from a crash.
        DWORD error = GetLastError();
        ++f->crashes;
        snprintf(f->note, sizeof f->note, "a restart failed: error %lu, the service's state %lu", error,
                 CurrentState(&suite->service));
    }
}

// A pipe instance made before the request names it, so that the service always finds the server
// listening, however late a loaded machine runs the thread that serves it.


void FixturePath(int n, char* path, size_t size)
{
    snprintf(path, size, "%s\\f%d.txt", FixtureFolder, n);
}

void MakeFixtures()
{
    CreateDirectoryA(FixtureFolder, nullptr);
    for (const char* marker : {DuringHold, AfterHold}) {
        if (FILE* file = fopen(marker, "wb")) {
            fputs("a b c", file);
            fclose(file);
        }
    }
    // The same file on the prefix's network share, \\korvel-host\share and N:: a path that
    // leaves the machine names a file that is there, so only the refusal keeps it from a count
    // (N: is counted: Wine's file system calls it local storage).
    if (FILE* file = fopen("C:\\korvel-share\\f1.txt", "wb")) {
        fputs("x ", file);
        fclose(file);
    }
    for (int n = 0; n < FixtureCount; ++n) {
        char path[MAX_PATH];
        FixturePath(n, path, sizeof path);
        if (FILE* file = fopen(path, "wb")) {
            for (long i = 0; i < FixtureSpaces(n); ++i)
                fputs("x ", file);
            fclose(file);
        }
    }
}
