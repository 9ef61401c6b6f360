#include "suite.h"

#include "access.h"
#include "client_channel.h"
#include "protocol.h"

#include <aclapi.h>

#include <cstdio>
#include <climits>
#include <cstring>
#include <initializer_list>

namespace {

constexpr DWORD ReplyTimeoutMs = 5000;
constexpr DWORD EventQueryState = 0x0001; // not in mingw's headers
// Requested while the log is held, and after: the first must be missing from the log, the
// second present.
constexpr char DuringHold[] = "C:\\korvel-rel\\during-hold.txt";
constexpr char AfterHold[] = "C:\\korvel-rel\\after-hold.txt";
constexpr char FixtureFolder[] = "C:\\korvel-rel";

uint32_t seed = 20261216;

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

// Checks one exchange; expected is the count the reply must carry, -1 for an error reply, -2 for
// "either" (a device or a name whose meaning the file system decides).
void Check(Figures* f, ClientResult result, const char* reply, long expected)
{
    ++f->requests;
    if (result == ClientTimedOut) {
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

// Asks for fixture n and checks that the reply is its count.
void AskFixture(ClientChannel* client, int n, Figures* f)
{
    char path[MAX_PATH];
    char reply[RegionSize];
    FixturePath(n, path, sizeof path);
    Check(f, ExchangeRequest(client, path, reply, sizeof reply, ReplyTimeoutMs), reply, FixtureSpaces(n));
}

bool Open(ClientChannel* client, Figures* f)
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

void EndUsage(Suite* suite, Figures* f, long handles, long memory)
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

// Restarts the service after a scenario stopped it; counts a failed start as a crash.
void Restart(Suite* suite, Figures* f)
{
    CloseHandle(suite->process);
    suite->process = StartAndWait(&suite->service);
    if (!suite->process)
        ++f->crashes;
}

// A pipe instance made before the request names it, so that the service always finds the server
// listening, however late a loaded machine runs the thread that serves it.
HANDLE ListeningPipe(const char* name)
{
    return CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

DWORD WINAPI AnswerSlowly(void* pipe)
{
    // The reader gets "a b " half a second after it connects.
    ConnectNamedPipe(pipe, nullptr);
    Sleep(500);
    DWORD written = 0;
    WriteFile(pipe, "a b ", 4, &written, nullptr);
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    return 0;
}

} // namespace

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
    // leaves the machine names a file that is there, so only the refusal keeps it from a count.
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

void FuzzRequests(Suite* suite, Figures* f)
{
    f->name = "fuzz request texts";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    long handles = 0, memory = 0;

    // Names whose answer the file system decides: devices, streams, trailing dots and spaces.
    const char* special[] = {"CON", "NUL", "COM1", "LPT1", "AUX", "PRN", "CONIN$", "nul:",
                             "\\\\.\\pipe\\korvel-nobody", "\\\\.\\NUL", "C:\\korvel-rel",
                             "C:\\", ".", "..", "C:\\korvel-rel\\f1.txt:stream",
                             "C:\\korvel-rel\\f1.txt::$DATA", "\\\\?\\C:\\korvel-rel\\f2.txt",
                             "C:\\korvel-rel\\f3.txt.", "C:\\korvel-rel\\f3.txt ", "C:\\korvel-rel\\*",
                             "C:\\korvel-rel\\f?.txt", "\\\\?\\", "\\\\.\\", "C:\\pagefile.sys",
                             // paths that leave the machine, to a file that is there, and raw disks
                             "\\\\korvel-host\\share\\f1.txt", "//korvel-host/share/f1.txt",
                             "\\\\?\\UNC\\korvel-host\\share\\f1.txt", "\\\\.\\unc\\korvel-host\\share\\f1.txt",
                             "\\??\\UNC\\korvel-host\\share\\f1.txt", "\\\\.\\C:\\..\\UNC\\korvel-host\\share\\f1.txt",
                             "N:\\f1.txt", "n:f1.txt", "\\\\?\\N:\\f1.txt",
                             "\\\\?\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\f1.txt",
                             "\\\\korvel-host\\pipe\\korvel-nobody", "\\\\.\\PhysicalDrive0", "\\\\.\\C:", "\\\\?\\C:\\",
                             "\\\\.\\pipe\\..\\C:", "\\\\?\\Volume{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                             // control bytes that would forge log lines
                             "C:\\korvel-rel\\f1.txt\r\nService stopped!\r\nAll Kernel objects closed!",
                             "\x1b]0;title\x07\x1b[2J\x7f"};
    const long specialExpected[] = {-2, -2, -2, -2, -2, -2, -2, -2, -1, -2, -1, -1, -1, -1, -1, -2,
                                    6,  -2, -2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    static_assert(sizeof special / sizeof *special == sizeof specialExpected / sizeof *specialExpected);

    const long exchanges = suite->longRun ? 30000 : 2000;
    static char bytes[4096];
    char reply[RegionSize];
    const long warmUp = 600; // every kind of request many times before the baseline
    for (long i = 0; i < exchanges; ++i) {
        if (i == warmUp)
            Usage(suite, &handles, &memory);
        size_t size = 0;
        long expected = -1;
        switch (i % 6) {
        case 0: { // random bytes, any length up to the whole page, maybe no NUL at all
            size = Random() % sizeof bytes;
            for (size_t k = 0; k < size; ++k)
                bytes[k] = static_cast<char>(Random());
            expected = memchr(bytes, '\0', size < 80 ? size : 80) ? -2 : -1;
            break;
        }
        case 1: { // printable text of 0 to 99 characters and a NUL
            size_t length = Random() % 100;
            for (size_t k = 0; k < length; ++k)
                bytes[k] = static_cast<char>(' ' + Random() % 95);
            bytes[length] = '\0';
            size = length + 1;
            expected = length == 0 ? -1 : -2;
            break;
        }
        case 2: { // non-ASCII bytes and a NUL
            size_t length = 1 + Random() % 79;
            for (size_t k = 0; k < length; ++k)
                bytes[k] = static_cast<char>(0x80 | Random());
            bytes[length] = '\0';
            size = length + 1;
            expected = -2;
            break;
        }
        case 3: { // a real file with an embedded NUL and junk after it: only the path counts
            int n = static_cast<int>(Random() % FixtureCount);
            FixturePath(n, bytes, sizeof bytes);
            size = strlen(bytes) + 1 + Random() % 20;
            for (size_t k = strlen(bytes) + 1; k < size; ++k)
                bytes[k] = static_cast<char>('a' + Random() % 26);
            expected = FixtureSpaces(n);
            break;
        }
        case 4: { // a special name
            size_t k = Random() % (sizeof special / sizeof *special);
            strcpy(bytes, special[k]);
            size = strlen(bytes) + 1;
            expected = specialExpected[k];
            break;
        }
        case 5: { // a fixture path made longer than 79 characters by padding its folder
            strcpy(bytes, "C:\\korvel-rel\\");
            size_t length = 80 + Random() % 19;
            memset(bytes + 14, '\\', length - 14 - 6);
            strcpy(bytes + length - 6, "f1.txt");
            size = length + 1;
            expected = -1; // never opened under a cut-down name
            break;
        }
        }
        Check(f, ExchangeRawRequest(&client, bytes, size, reply, sizeof reply, ReplyTimeoutMs), reply, expected);
        if (f->lost >= 3) { // the service no longer serves: the rest would only time out
            snprintf(f->note, sizeof f->note, "stopped after %ld lost replies; last request %.40s", f->lost, bytes);
            break;
        }
    }
    CloseClientChannel(&client);
    EndUsage(suite, f, handles, memory);
}

void LogHeldByAnotherProcess(Suite* suite, Figures* f)
{
    f->name = "log held by another process";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    char reply[RegionSize];
    // Held without sharing, as another program might: the service's lines drop, its replies don't.
    HANDLE log = CreateFileA("C:\\logfile.log", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        ++f->failures;
        snprintf(f->note, sizeof f->note, "the log could not be held (%lu)", GetLastError());
    }
    for (int i = 0; i < 50; ++i) {
        AskFixture(&client, i % FixtureCount, f);
    }
    Check(f, ExchangeRequest(&client, DuringHold, reply, sizeof reply, ReplyTimeoutMs), reply, 2);
    CloseHandle(log);
    // Logging resumes: checked at the end, when the log must hold this request's lines.
    Check(f, ExchangeRequest(&client, AfterHold, reply, sizeof reply, ReplyTimeoutMs), reply, 2);
    CloseClientChannel(&client);
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "50 requests while held");
}

// One client asks for the slow pipe, stops waiting after 50 ms and goes away; the next one must
// get its own reply, not the late one. False when the service's objects cannot be opened.
bool GiveUpOnce(const char* pipe, int n, Figures* f)
{
    char reply[RegionSize];
    ClientChannel impatient;
    if (!Open(&impatient, f))
        return false;
    ++f->requests;
    if (ExchangeRequest(&impatient, pipe, reply, sizeof reply, 50) != ClientTimedOut)
        ++f->failures; // it should not have had its reply that soon
    CloseClientChannel(&impatient);
    ClientChannel next;
    if (!Open(&next, f))
        return false;
    AskFixture(&next, n, f);
    CloseClientChannel(&next);
    return true;
}

void ClientsThatGiveUp(Suite* suite, Figures* f)
{
    f->name = "clients that give up or go away";
    static char pipe[] = "\\\\.\\pipe\\korvel-rel-slow";
    for (int i = 0; i < 10; ++i) {
        HANDLE instance = ListeningPipe(pipe);
        HANDLE server = instance == INVALID_HANDLE_VALUE ? nullptr : CreateThread(nullptr, 0, AnswerSlowly, instance, 0, nullptr);
        if (!server) {
            ++f->failures;
            snprintf(f->note, sizeof f->note, "the slow pipe could not be served (%lu)", GetLastError());
            if (instance != INVALID_HANDLE_VALUE)
                CloseHandle(instance);
            break;
        }
        bool asked = GiveUpOnce(pipe, 1 + i % (FixtureCount - 1), f);
        // The service read the slow pipe before it answered the next client, so its server has
        // ended by now, unless the service never connected to it.
        if (WaitForSingleObject(server, 5000) != WAIT_OBJECT_0) {
            TerminateThread(server, 0);
            CloseHandle(instance);
        }
        CloseHandle(server);
        if (!asked)
            break;
    }
    if (!ServiceUp(suite))
        ++f->crashes;
}

void ClientWritingWhileServed(Suite* suite, Figures* f)
{
    f->name = "client writing while served";
    // A process scribbles over the region for a while, ignoring the protocol. Replies may then be
    // disturbed; the service must stay up, answer every request and serve correctly afterwards.
    HANDLE meddler = StartSelf(suite, "meddle 1000");
    ClientChannel client;
    if (!Open(&client, f))
        return;
    char reply[RegionSize];
    char path[MAX_PATH];
    FixturePath(4, path, sizeof path);
    long disturbed = 0;
    while (meddler && WaitForSingleObject(meddler, 0) == WAIT_TIMEOUT) {
        ClientResult result = ExchangeRequest(&client, path, reply, sizeof reply, ReplyTimeoutMs);
        ++f->requests;
        if (result == ClientTimedOut)
            ++disturbed; // the meddler's own signals can swallow a request's
        else if (strcmp(reply, "12") != 0)
            ++disturbed;
    }
    CloseHandle(meddler);

    // When the meddler ends, the service may still be serving the scribble it was last signalled
    // with, and one more signal may be pending: their late replies can land over the next request
    // or pass for its reply. A pause lets that work drain; the service has settled once a request
    // after a pause is answered right, and from then on every request must be.
    constexpr int SettleBound = 5;
    int settling = 0;
    for (bool settled = false; !settled;) {
        if (settling == SettleBound) {
            ++f->failures;
            snprintf(f->note, sizeof f->note, "not settled after %d requests once the meddling ended", settling);
            CloseClientChannel(&client);
            return;
        }
        Sleep(100);
        ++settling;
        settled = ExchangeRequest(&client, path, reply, sizeof reply, ReplyTimeoutMs) == ClientOk &&
                  strcmp(reply, "12") == 0;
    }
    for (int i = 0; i < 20; ++i) {
        AskFixture(&client, i % FixtureCount, f);
    }
    CloseClientChannel(&client);
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "%ld replies disturbed while meddled with; settled after %d, then 20 asked",
             disturbed, settling);
}

int Meddle(DWORD milliseconds)
{
    HANDLE mapping = OpenFileMappingA(ClientRegionAccess, FALSE, ClientRegionName);
    HANDLE send = OpenEventA(ClientEventAccess, FALSE, ClientSendEventName);
    char* view = mapping ? static_cast<char*>(MapViewOfFile(mapping, ClientRegionAccess, 0, 0, 0)) : nullptr;
    if (!view || !send)
        return 1;
    for (DWORD start = GetTickCount(); GetTickCount() - start < milliseconds;) {
        for (int k = 0; k < 4096; ++k)
            view[k] = static_cast<char>(Random());
        if (Random() % 8 == 0)
            SetEvent(send);
    }
    return 0;
}

void RestartWhileClientsHoldObjects(Suite* suite, Figures* f)
{
    f->name = "restart while clients hold objects";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    for (int round = 0; round < 3; ++round) {
        AskFixture(&client, 5, f);
        if (!StopAndWait(&suite->service))
            ++f->crashes;
        Restart(suite, f);
    }
    AskFixture(&client, 6, f);
    CloseClientChannel(&client);
    snprintf(f->note, sizeof f->note, "3 restarts under one client's open handles");
}

void StopDuringAStuckRead(Suite* suite, Figures* f)
{
    f->name = "stop during a read that never ends";
    static char pipe[] = "\\\\.\\pipe\\korvel-rel-silent";
    // Nobody ever writes to this pipe: the service's read waits until the pipe is closed.
    HANDLE silent = ListeningPipe(pipe);
    ClientChannel client;
    if (silent == INVALID_HANDLE_VALUE || !Open(&client, f)) {
        ++f->failures;
        return;
    }
    char reply[RegionSize];
    ++f->requests;
    if (ExchangeRequest(&client, pipe, reply, sizeof reply, 500) != ClientTimedOut)
        ++f->failures;
    CloseClientChannel(&client);
    DWORD start = GetTickCount();
    bool stopped = StopAndWait(&suite->service);
    DWORD exitCode = 1;
    bool exited = WaitForSingleObject(suite->process, 10000) == WAIT_OBJECT_0 &&
                  GetExitCodeProcess(suite->process, &exitCode) && exitCode == 0;
    if (!stopped || !exited)
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "stopped in %lu ms, exit code %lu", GetTickCount() - start, exitCode);
    CloseHandle(silent);
    Restart(suite, f);
}

void StartStopCycles(Suite* suite, Figures* f)
{
    f->name = "start/stop cycles";
    const int cycles = suite->longRun ? 200 : 30;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ClientChannel client;
        if (!Open(&client, f))
            break;
        AskFixture(&client, cycle % FixtureCount, f);
        CloseClientChannel(&client);
        DWORD exitCode = 1;
        if (!StopAndWait(&suite->service) || WaitForSingleObject(suite->process, 10000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(suite->process, &exitCode) || exitCode != 0)
            ++f->crashes;
        Restart(suite, f);
        if (!suite->process)
            break;
    }
    snprintf(f->note, sizeof f->note, "%d cycles, each serving a request and exiting 0", cycles);
}

void Soak(Suite* suite, Figures* f)
{
    f->name = "soak, clients taking turns";
    constexpr int Clients = 4;
    const long total = suite->longRun ? 100000 : 4000;
    // A warm-up round of the same work before the baseline.
    HANDLE warmUp = StartSelf(suite, "soak-client 400 0");
    WaitForSingleObject(warmUp, INFINITE);
    CloseHandle(warmUp);
    long handles, memory;
    Usage(suite, &handles, &memory);
    HANDLE clients[Clients];
    DWORD start = GetTickCount();
    for (int k = 0; k < Clients; ++k) {
        char args[64];
        snprintf(args, sizeof args, "soak-client %ld %d", total / Clients, k);
        clients[k] = StartSelf(suite, args);
    }
    WaitForMultipleObjects(Clients, clients, TRUE, INFINITE);
    double seconds = (GetTickCount() - start) / 1000.0;
    for (HANDLE client : clients) {
        DWORD mismatches = 1;
        GetExitCodeProcess(client, &mismatches);
        f->failures += static_cast<long>(mismatches);
        CloseHandle(client);
    }
    f->requests = total;
    EndUsage(suite, f, handles, memory);
    snprintf(f->note, sizeof f->note, "%d clients, %.0f requests/s; service had %ld handles, %ld KiB working set",
             Clients, total / seconds, handles, memory);
}

// One soak client: its requests in turn with the others; exits with the number of wrong or lost
// replies.
int SoakClient(int requests, int firstFixture)
{
    ClientChannel client;
    DWORD error = 0;
    if (OpenClientChannel(&client, &error) != ClientOk)
        return requests;
    int wrong = 0;
    char reply[RegionSize];
    char path[MAX_PATH];
    for (int i = 0; i < requests; ++i) {
        int n = (firstFixture + i) % FixtureCount;
        FixturePath(n, path, sizeof path);
        if (ExchangeRequest(&client, path, reply, sizeof reply, ReplyTimeoutMs) != ClientOk ||
            !IsDigits(reply) || atol(reply) != FixtureSpaces(n))
            ++wrong;
    }
    CloseClientChannel(&client);
    return wrong;
}

void Access(Suite* suite, Figures* f)
{
    f->name = "access of a plain interactive user";
    // Owned by the Administrators, so that the plain user is not the owner, whose implicit rights
    // would otherwise include changing the list.
    const char* events[] = {ClientSendEventName, ClientRecvEventName};
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof admins;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize);
    HANDLE objects[] = {OpenEventA(WRITE_OWNER, FALSE, events[0]), OpenEventA(WRITE_OWNER, FALSE, events[1]),
                        OpenFileMappingA(WRITE_OWNER, FALSE, ClientRegionName)};
    for (HANDLE object : objects) {
        if (!object || SetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, admins,
                                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            ++f->failures;
    }

    HANDLE token = nullptr, plain = nullptr;
    SID_AND_ATTRIBUTES disable = {admins, 0};
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) ||
        !CreateRestrictedToken(token, 0, 1, &disable, 0, nullptr, 0, nullptr, &plain)) {
        ++f->failures;
        return;
    }
    HANDLE child = StartSelf(suite, "access-check", plain);
    DWORD wrong = 1;
    if (!child || WaitForSingleObject(child, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(child, &wrong))
        wrong = 1;
    f->requests = 1;
    f->failures += static_cast<long>(wrong);
    snprintf(f->note, sizeof f->note, "%lu of 10 access checks wrong", wrong);
    for (HANDLE object : objects)
        CloseHandle(object);
    CloseHandle(child);
    CloseHandle(plain);
    CloseHandle(token);
    if (!ServiceUp(suite))
        ++f->crashes;
}

// Run as a plain user: what the objects grant and refuse. Exits with the number of wrong answers.
int AccessCheck()
{
    struct Probe {
        bool event;
        const char* name;
        DWORD access;
        bool granted;
    };
    const Probe probes[] = {
        {true, ClientSendEventName, ClientEventAccess, true},
        {true, ClientRecvEventName, ClientEventAccess, true},
        {false, ClientRegionName, ClientRegionAccess, true},
        {true, ClientSendEventName, EVENT_ALL_ACCESS, false},
        {true, ClientSendEventName, WRITE_DAC, false},
        {true, ClientRecvEventName, WRITE_OWNER, false},
        {true, ClientRecvEventName, EventQueryState, false},
        {false, ClientRegionName, SECTION_ALL_ACCESS, false},
        {false, ClientRegionName, WRITE_DAC, false},
        {false, ClientRegionName, SECTION_EXTEND_SIZE, false},
    };
    int wrong = 0;
    for (const Probe& probe : probes) {
        HANDLE handle = probe.event ? OpenEventA(probe.access, FALSE, probe.name)
                                    : OpenFileMappingA(probe.access, FALSE, probe.name);
        if ((handle != nullptr) != probe.granted) {
            ++wrong;
            fprintf(stderr, "access-check: %s with 0x%lx %s\n", probe.name, probe.access,
                    handle ? "granted" : "refused");
        }
        if (handle)
            CloseHandle(handle);
    }
    return wrong;
}

void LogWellFormed(Suite* suite, Figures* f)
{
    f->name = "log well-formed";
    // The service is idle now, so reading the log drops none of its lines.
    HANDLE log = CreateFileA("C:\\logfile.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    static char text[64 << 20];
    DWORD size = 0;
    ReadFile(log, text, sizeof text - 1, &size, nullptr);
    CloseHandle(log);
    text[size] = '\0';
    long lines = 0;
    for (DWORD i = 0; i + 1 < size; ++i)
        lines += text[i] == '\r' && text[i + 1] == '\n';
    if (size < 2 || text[size - 2] != '\r' || text[size - 1] != '\n')
        ++f->failures; // a line cut short
    // Request texts are logged with their control bytes escaped, so the only ones in the file are
    // the line ends: CR LF, after an LF for the messages that end in one.
    long strays = 0;
    for (DWORD i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        bool lineEnd = (c == '\r' && i + 1 < size && text[i + 1] == '\n') || (c == '\n' && i > 0 && text[i - 1] == '\r') ||
                       (c == '\n' && i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n');
        strays += !lineEnd;
    }
    f->failures += strays;
    // Lines of the request made while another process held the log are lost; those of the
    // request after it was released are there.
    if (strstr(text, DuringHold) || !strstr(text, "(Server): file:C:\\korvel-rel\\after-hold.txt, spaces = 2\n\r\n"))
        ++f->failures;
    f->requests = lines;
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "%lu bytes, %ld lines, ends in CR LF, %ld stray control bytes", size, lines, strays);
}
