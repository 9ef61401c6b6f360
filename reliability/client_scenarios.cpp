// Clients that misbehave or crowd in: giving up mid-request, scribbling over the region, and a
// soak of clients taking turns.
#include "scenario_support.h"

#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// One client asks for the slow pipe, stops waiting after 50 ms and goes away; the next one must
// get its own reply, not the late one. False when the service's objects cannot be opened.
bool GiveUpOnce(const char* pipe, int n, ScenarioFigures* f)
{
    char reply[RegionSize];
    ClientChannel impatient;
    if (!Open(&impatient, f))
        return false;
    ++f->requests;
    // Taken back when the service had not taken it yet, or given up when it had: either way, it
    // should not have had its reply that soon.
    ClientResult result = ExchangeRequest(&impatient, pipe, reply, sizeof reply, 50);
    if (result != ClientTimedOut && result != ClientBusy)
        ++f->failures;
    CloseClientChannel(&impatient);
    ClientChannel next;
    if (!Open(&next, f))
        return false;
    AskFixture(&next, n, f);
    CloseClientChannel(&next);
    return true;
}

void ClientsThatGiveUp(Suite* suite, ScenarioFigures* f)
{
    f->name = "clients that give up or go away";
    static char pipe[] = "\\\\.\\pipe\\korvel-rel-slow";
    for (int i = 0; i < 10; ++i) {
        HANDLE instance = CreateServedPipe(pipe);
        HANDLE server = instance == INVALID_HANDLE_VALUE ? nullptr : CreateThread(nullptr, 0, ServePipeSlowly, instance, 0, nullptr);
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

void ClientWritingWhileServed(Suite* suite, ScenarioFigures* f)
{
    f->name = "client writing while served";
    // A process scribbles over the plain region for a while and signals it, ignoring the protocol.
    // The Korvel clients' own region is not the plain one: their replies may wait behind the
    // scribbles' (a request may be taken back unserved), but never be wrong; the service must stay
    // up, answer every request and serve correctly afterwards.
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
        if (result != ClientOk)
            ++disturbed;
        else if (strcmp(reply, "12") != 0)
            ++f->failures; // a wrong reply
    }
    CloseHandle(meddler);

    // When the meddler ends, the service may still be serving the scribble it was last signalled
    // with, and one more signal may be pending. A pause lets that work drain; the service has
    // settled once a request after a pause is answered right, and from then on every request must be.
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
    snprintf(f->note, sizeof f->note, "%ld requests not served in time while meddled with; settled after %d, then 20 asked",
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

void Soak(Suite* suite, ScenarioFigures* f)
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
