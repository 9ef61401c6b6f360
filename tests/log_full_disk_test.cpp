// The log on a disk that fills. log_full_disk_test.sh runs the first test with C:\logfile.log on
// an 8 KiB filesystem of which a filler file takes half, then removes the filler and runs the
// second, then fills the disk again for the third. Each runs in a process of its own: the request
// loop serves once per process.
#include "log.h"
#include "log_testing.h"
#include "running_server.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// True when the log is made of whole lines only, each one of the given messages.
::testing::AssertionResult WholeLinesOf(const Lines& allowed)
{
    std::string text = ReadLog();
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return ::testing::AssertionFailure() << "the log does not end in CR LF: ..." << text.substr(text.size() - std::min<size_t>(text.size(), 60));
    for (const std::string& line : LogMessages()) {
        if (std::find(allowed.begin(), allowed.end(), line) == allowed.end())
            return ::testing::AssertionFailure() << "a torn or glued line: " << line;
    }
    return ::testing::AssertionSuccess();
}

bool RunByTheScript()
{
    return getenv("KORVEL_FULL_DISK") != nullptr;
}

std::string LongPathFixture()
{
    // A long path makes long lines, so the disk fills within a few requests.
    return WriteFixture(std::string(79 - strlen(FixtureDir) - 1, 'd'), "a b c");
}

Lines FixtureRequestLines(const std::string& fixture)
{
    return RequestLines(fixture, CountedLine(fixture, "2"));
}

Lines AllowedLines(const std::string& fixture)
{
    Lines allowed = {"Creating events\n", "Creating Mapped file\n",
                     "Mapped and shared file, event sync, server process\n", "Server Ready!",
                     "All Kernel objects closed!"};
    Lines request = FixtureRequestLines(fixture);
    allowed.insert(allowed.end(), request.begin(), request.end());
    return allowed;
}

} // namespace

TEST(LogOnAFullDisk, KeepsEveryLineWholeAndServesOnWhenTheDiskFills)
{
    if (!RunByTheScript())
        GTEST_SKIP() << "run by log_full_disk_test.sh, which mounts the small filesystem";
    std::string fixture = LongPathFixture();
    std::string paths, replies;
    for (int i = 0; i < 40; ++i) {
        paths += " " + fixture;
        replies += "2\n";
    }
    RunningServer server(false);
    EXPECT_EQ(RunHelper("request 5000" + paths), replies) << "the service serves on while its log is full";
    ASSERT_TRUE(server.Stop()); // every line it had to write is written or dropped by now
    EXPECT_LT(ReadLog().size(), 40 * LogBytes(FixtureRequestLines(fixture))) << "the disk never filled";
    EXPECT_TRUE(WholeLinesOf(AllowedLines(fixture)));
}

TEST(LogOnAFullDisk, LogsWholeLinesAgainOnceThereIsRoom)
{
    if (!RunByTheScript())
        GTEST_SKIP() << "run by log_full_disk_test.sh after the first test, with room made";
    std::string fixture = LongPathFixture();
    size_t before = ReadLog().size();
    Lines earlier = LogMessages();
    int waits = static_cast<int>(std::count(earlier.begin(), earlier.end(), WaitClientText));
    RunningServer server(false);
    EXPECT_EQ(RunHelper("request 5000 " + fixture), "2\n");
    // The loop's wait after the reply is its request's last line: stopped before it, it has none.
    EXPECT_TRUE(WaitForLogMessage(WaitClientText, waits + 2)) << "the loop never waited again";
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(WholeLinesOf(AllowedLines(fixture)));
    EXPECT_GT(ReadLog().size(), before);
    Lines log = LogMessages();
    Lines tail = FixtureRequestLines(fixture);
    tail.push_back("All Kernel objects closed!");
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(Lines(log.end() - tail.size(), log.end()), tail) << "the request's lines are all there";
}


namespace {

BOOL WINAPI FailToCutBack(HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

} // namespace

TEST(LogOnAFullDisk, StartsTheNextLineOnItsOwnWhenATornLineCannotBeCutBack)
{
    if (!RunByTheScript())
        GTEST_SKIP() << "run by log_full_disk_test.sh with the disk filled again";
    // A short write on the full disk is real; a cut-back that fails is not something a disk can be
    // made to do, so that one call is replaced.
    SetLogCutBackForTesting(FailToCutBack);
    const std::string line(200, 't');
    int32_t written = 0;
    for (int i = 0; i < 40 && (written = WriteLog(line.c_str())) == 202; ++i) {
    }
    ASSERT_NE(written, 202) << "the disk never filled";
    EXPECT_EQ(written, 0) << "a torn line does not count as written";
    std::string torn = ReadLog();
    ASSERT_NE(torn.compare(torn.size() - 2, 2, "\r\n"), 0) << "no part of the line was written";

    // With room made, the next line ends the torn one first and stands on a line of its own.
    std::string filler = std::string(getenv("KORVEL_FULL_DISK")) + "\\filler";
    ASSERT_TRUE(DeleteFileA(filler.c_str())) << GetLastError();
    EXPECT_EQ(WriteLog("next"), 8);
    EXPECT_EQ(ReadLog(), torn + "\r\nnext\r\n");
    EXPECT_EQ(WriteLog("after"), 7) << "once ended, lines go on as before";
    SetLogCutBackForTesting(nullptr);
}
