// Clients killed at random points of their exchange, plain and Korvel, while living clients of
// both kinds go on asking: every reply a living client takes must be its own.
#include "scenario_support.h"

#include "plain_exchange.h"
#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char DyingGoName[] = "Local\\korvel-rel-dying-go";

struct LivingKorvel {
    int fixture;
    ClientResult result;
    char reply[RegionSize];
};

DWORD WINAPI AskAsKorvel(void* parameter)
{
    LivingKorvel* asked = static_cast<LivingKorvel*>(parameter);
    ClientChannel client;
    DWORD error = 0;
    asked->result = ClientFailed;
    if (OpenClientChannel(&client, &error) != ClientOk)
        return 0;
    char path[MAX_PATH];
    FixturePath(asked->fixture, path, sizeof path);
    asked->result = ExchangeRequest(&client, path, asked->reply, sizeof asked->reply, 4 * ReplyTimeoutMs);
    CloseClientChannel(&client);
    return 0;
}

// Whether a living client's reply is another request's answer: another count, or its own path
// read back as the reply.
bool Misled(const char* reply, long expected)
{
    return !IsDigits(reply) ? strncmp(reply, ErrorReplyPrefix, sizeof ErrorReplyPrefix - 1) != 0
                            : atol(reply) != expected;
}

} // namespace

// A child that waits for the go, then does one exchange of the given kind and waits for its reply
// until it is killed.
int DyingClient(const char* kind, int fixture)
{
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, DyingGoName);
    char path[MAX_PATH];
    FixturePath(fixture, path, sizeof path);
    if (!go || WaitForSingleObject(go, 10000) != WAIT_OBJECT_0)
        return 1;
    if (strcmp(kind, "plain") == 0) {
        PlainChannel plain;
        char reply[RegionSize];
        if (!OpenPlainChannel(&plain))
            return 1;
        SendPlainRequest(&plain, path);
        ReadPlainReply(&plain, INFINITE, reply, sizeof reply);
        return 0;
    }
    ClientChannel client;
    DWORD error = 0;
    char reply[RegionSize];
    if (OpenClientChannel(&client, &error) != ClientOk)
        return 1;
    ExchangeRequest(&client, path, reply, sizeof reply, 60000);
    return 0;
}

void ClientsKilledAtRandomPoints(Suite* suite, ScenarioFigures* f)
{
    f->name = "clients killed at random points";
    const int rounds = suite->longRun ? 400 : 40;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, DyingGoName);
    long killedPlain = 0, killedKorvel = 0, misled = 0;
    for (int round = 0; round < rounds && go; ++round) {
        bool plainDies = Random() % 2 == 0;
        char args[64];
        snprintf(args, sizeof args, "dying-client %s %d", plainDies ? "plain" : "korvel",
                 static_cast<int>(Random() % FixtureCount));
        ResetEvent(go);
        HANDLE dying = StartSelf(suite, args);
        if (!dying) {
            ++f->failures;
            snprintf(f->note, sizeof f->note, "a dying client could not be started (%lu)", GetLastError());
            break;
        }
        Sleep(300); // its start, up to its wait for the go
        SetEvent(go);
        // Anywhere from before its request is written to its wait for the reply.
        Sleep(Random() % 12);
        TerminateProcess(dying, 9);
        WaitForSingleObject(dying, 5000);
        CloseHandle(dying);
        ++(plainDies ? killedPlain : killedKorvel);

        // A living Korvel client beside a living plain client, which asks alone among the plain
        // ones: the plain exchange serves one plain client at a time.
        LivingKorvel korvel = {static_cast<int>(Random() % FixtureCount), ClientFailed, ""};
        HANDLE beside = CreateThread(nullptr, 0, AskAsKorvel, &korvel, 0, nullptr);
        PlainChannel plain;
        if (OpenPlainChannel(&plain)) {
            int n = static_cast<int>(Random() % FixtureCount);
            char path[MAX_PATH];
            char reply[RegionSize];
            FixturePath(n, path, sizeof path);
            SendPlainRequest(&plain, path);
            ++f->requests;
            if (!ReadPlainReply(&plain, 4 * ReplyTimeoutMs, reply, sizeof reply))
                ++f->lost;
            else if (Misled(reply, FixtureSpaces(n)))
                ++misled;
            else if (!IsDigits(reply))
                ++f->failures; // its own file's count was due
            ClosePlainChannel(&plain);
        } else {
            ++f->crashes;
        }
        if (beside) {
            WaitForSingleObject(beside, INFINITE);
            CloseHandle(beside);
            ++f->requests;
            if (korvel.result == ClientOk && Misled(korvel.reply, FixtureSpaces(korvel.fixture)))
                ++misled;
            else if (korvel.result != ClientOk || !IsDigits(korvel.reply))
                ++f->lost;
        }
    }
    if (go)
        CloseHandle(go);
    // No living client may be misled: not by a dead client of either kind, nor by the replies of
    // the requests they left behind.
    f->failures += misled;
    if (!ServiceUp(suite))
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "%ld plain and %ld Korvel clients killed; %ld living clients misled",
             killedPlain, killedKorvel, misled);
}
