// A link at the log's name, made before the service starts: log_link_test.sh makes
// C:\logfile.log a symbolic link, a hard link or a dangling symbolic link to another file, names
// that file in KORVEL_LINKED_FILE and says in KORVEL_LINKED_CONTENT what it holds ("" for a file
// that must not come to exist), and runs the first test; then it removes the link and runs the
// second. Each runs in a process of its own: the request loop serves once per process.
#include "log.h"
#include "running_server.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The request loop on a thread, as RunningServer, but without waiting for its first log line,
// which a link at the log's name keeps out of the log.
struct RunningServerWithoutLog {
    HANDLE thread = nullptr;
    int32_t result = -100;
    RunningServerWithoutLog()
    {
        ResetRequestLoopForTesting();
        EXPECT_EQ(InitServer(), 0);
        thread = CreateThread(nullptr, 0, ServerThread, &result, 0, nullptr);
    }
    ~RunningServerWithoutLog()
    {
        StopAndReleaseServer();
        EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(thread);
    }
};

// Reads the file's content; false when it does not exist.
bool ReadFileText(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    return true;
}

} // namespace

TEST(LogAtALink, ServesWithoutWritingThroughTheLink)
{
    const char* linked = getenv("KORVEL_LINKED_FILE");
    const char* content = getenv("KORVEL_LINKED_CONTENT");
    if (!linked || !content)
        GTEST_SKIP() << "run by tests/scripts/log_link_test.sh, which makes the link";
    std::string path = WriteFixture("link-request.txt", "a b c");
    {
        // The link stays where the script made it, and the server logs nothing.
        RunningServerWithoutLog server;
        EXPECT_EQ(RunHelper("request 5000 " + path), "2\n");
        EXPECT_EQ(RunHelper("request 5000 " + path), "2\n");
        EXPECT_EQ(WriteLog("one more line"), -1);
    }
    std::string now;
    bool exists = ReadFileText(linked, &now);
    if (*content) {
        EXPECT_TRUE(exists) << linked;
        EXPECT_EQ(now, content) << "the linked file was written";
    } else {
        EXPECT_FALSE(exists) << linked << " was made through the link";
    }
}

TEST(LogAtALink, LogsAgainOnceTheLinkIsGone)
{
    if (!getenv("KORVEL_LINKED_FILE"))
        GTEST_SKIP() << "run by tests/scripts/log_link_test.sh, which removes the link";
    std::string path = WriteFixture("link-request.txt", "a b c");
    RunningServer server(false);
    EXPECT_EQ(RunHelper("request 5000 " + path), "2\n");
    ASSERT_TRUE(WaitForLogMessage(WaitClientText, 2));
    Lines log = LogMessages();
    Lines request = RequestLines(path, CountedLine(path, "2"));
    EXPECT_TRUE(std::search(log.begin(), log.end(), request.begin(), request.end()) != log.end()) << ReadLog();
}
