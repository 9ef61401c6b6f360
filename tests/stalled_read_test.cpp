// Requests for a disk file whose every read stalls for two minutes: stalled_read_test.sh mounts it
// as C:\korvel-stalled\stalled.txt (a FUSE file system) and runs this program. A read in the
// process itself, as Wine makes it, cannot be cancelled: the request's worker is left behind.
#include "running_server.h"
#include "test_library.h"
#include "thread_stacks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string Stalled = "C:\\korvel-stalled\\stalled.txt";

std::string Request(const std::string& path, DWORD timeoutMs)
{
    return RunHelper("request " + std::to_string(timeoutMs) + " " + path);
}

} // namespace

TEST(StalledRead, EndsAsAFailedReadAndTheNextClientIsServedUntilEveryWorkerIsLeftBehind)
{
    ASSERT_NE(GetFileAttributesA(Stalled.c_str()), INVALID_FILE_ATTRIBUTES) << "the FUSE file system is not mounted";
    std::string five = WriteFixture("after-stalled.txt", "a b c d e f");
    PaintThreadStacks();
    RunningServer server;

    // Each stalled request gets its reply within its client's 20 s, and leaves a worker behind.
    for (int stalled = 1; stalled <= 4; ++stalled) {
        SCOPED_TRACE("stalled request " + std::to_string(stalled));
        EXPECT_EQ(Request(Stalled, 20000), CantOpenText(Stalled) + "\n");
        EXPECT_TRUE(WaitForLogMessage(CantReadLine(Stalled), stalled));
        if (stalled < 4) {
            EXPECT_EQ(Request(five, 5000), "5\n") << "the next client is served";
        }
    }
    // With one worker serving and three left behind all held, a request is refused at once.
    EXPECT_EQ(Request(five, 5000), CantOpenText(five) + "\n");
    EXPECT_TRUE(WaitForLogMessage(CantOpenText(five) + " Refused: every reader of the service is held by a read that "
                                                       "never ended"));
    // The workers left behind are still in their reads.
    ExpectThreadStacksWithinHalfTheirReservations();
}
