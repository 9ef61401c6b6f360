// Every thread of the service within its stack reservation, on every kind of request: the file
// workers, their part threads, the call watchdog and the logon follower, each started with its
// stack painted (thread_stacks.h), since under Wine no stack ends where Windows ends it.
#include "channel_lists.h"
#include "count/disk_count.h"
#include "logon_follower.h"
#include "running_server.h"
#include "access/session_user_testing.h"
#include "test_library.h"
#include "thread_stacks.h"
#include "time_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

// The follower's looks at the session, counted, with nobody logged on while loggedOff is set.
volatile LONG looks = 0;
volatile LONG loggedOff = 0;

bool CountedLook(ULONG session, HANDLE* token, PSID logonSid)
{
    InterlockedIncrement(&looks);
    return loggedOff ? NobodyLoggedOn(session, token, logonSid) : QuerySessionLogon(session, token, logonSid);
}

// Sets whether anyone is logged on, and waits until the follower has taken it in: the look that
// began after it, and the grant of the channel that came of it, are done once the next one begins.
bool FollowLogon(bool off)
{
    InterlockedExchange(&loggedOff, off);
    LONG from = looks;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 10 * FollowIntervalMs; Sleep(50)) {
        if (looks - from >= 2)
            return true;
    }
    return false;
}

// The deepest point of each kind of thread so far, for the line that says what each request took.
std::string DeepestByName()
{
    std::map<std::string, SIZE_T> deepest;
    for (const ThreadStackDepth& d : ThreadStackDepths())
        deepest[d.name] = d.deepest > deepest[d.name] ? d.deepest : deepest[d.name];
    std::string line;
    for (const auto& [name, bytes] : deepest)
        line += "  " + name + " " + std::to_string(bytes);
    return line;
}

struct RequestCase {
    const char* kind;
    std::string path;
    std::string reply;
    const char* pipeMode; // a pipe that a helper serves in this mode (pipe_servers.h), or nullptr
};

} // namespace

TEST(ThreadStacks, EveryThreadStaysWithinHalfItsReservationOnEveryKindOfRequest)
{
    PaintThreadStacks();
    SetSessionLogonQueryForTesting(CountedLook);
    DeleteLog();
    ASSERT_TRUE(StartSessionFollower());
    {
        RunningServer server(false);
        std::string large = MakeSparseFixture("stack-large.bin", static_cast<long long>(PartsFrom) * 3);
        ASSERT_FALSE(large.empty());
        const std::string refused = "\\\\korvel-host\\share\\remote.txt";
        const std::string pipe = "\\\\.\\pipe\\korvel-stack-slow";
        const std::string silent = "\\\\.\\pipe\\korvel-stack-silent";
        const RequestCase cases[] = {
            {"a small disk file", WriteFixture("stack-small.txt", "a b c"), "2", nullptr},
            {"a large disk file, in parts", large, "0", nullptr},
            {"a pipe", pipe, "2", "slow"},
            {"NUL", "NUL", "0", nullptr},
            {"COM1", "COM1", "0", nullptr},
            {"a refused path", refused, CantOpenText(refused), nullptr},
            {"a read that stalls until the watchdog cancels it", silent, CantOpenText(silent), "silent"},
        };
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.kind);
            if (c.path == "COM1") {
                HANDLE port = CreateFileA("COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (port == INVALID_HANDLE_VALUE) {
                    printf("COM1 cannot be opened on this machine (error %lu): not asked for\n", GetLastError());
                    continue;
                }
                CloseHandle(port);
            }
            std::unique_ptr<Helper> writer;
            if (c.pipeMode)
                writer = std::make_unique<Helper>("pipe " + c.path + " " + c.pipeMode);
            if (writer) {
                EXPECT_EQ(writer->ReadLine(), "ready");
            }
            EXPECT_EQ(RunHelper("request 20000 " + c.path), c.reply + "\n");
            printf("after %s:%s\n", c.kind, DeepestByName().c_str());
        }
        // The follower's grant of the channel, to nobody and back to the session's logon.
        EXPECT_TRUE(FollowLogon(true));
        EXPECT_TRUE(FollowLogon(false));
        StopSessionFollower();
        printf("after the logon's changes:%s\n", DeepestByName().c_str());

        std::map<std::string, int> started;
        for (const ThreadStackDepth& d : ThreadStackDepths())
            ++started[d.name];
        EXPECT_GE(started["file worker"], 1);
        EXPECT_EQ(started["call watchdog"], 1);
        EXPECT_EQ(started["logon follower"], 1);
        if (PartsForThisMachine() > 1) {
            EXPECT_EQ(started["part"], started["file worker"] * (PartsForThisMachine() - 1));
        }
        ExpectThreadStacksWithinHalfTheirReservations();
    }
    SetSessionLogonQueryForTesting(nullptr);
}
