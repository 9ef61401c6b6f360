#include "log.h"
#include "request.h"
#include "space_count.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CountCase {
    const char* name;
    std::string content;
    const char* reply;
};

std::string Serve(const std::string& path)
{
    char reply[MessageSize + 16];
    memset(reply, '#', sizeof reply);
    ServeRequest(path.c_str(), reply);
    EXPECT_EQ(memchr(reply, '\0', MessageSize) != nullptr, true) << "reply longer than 79 characters";
    EXPECT_EQ(reply[MessageSize], '#') << "reply written past its buffer";
    return reply;
}

} // namespace

TEST(ServeRequest, CountsSpacesAsTextModeReadsThem)
{
    const CountCase cases[] = {
        {"empty", "", "0"},
        {"spaces-only", "   ", "3"},
        {"tabs-only", "\t\t\t", "0"},
        {"ctrl-z-ends-data", "  \x1A   ", "2"},
        {"ctrl-z-first", "\x1A    ", "0"},
        {"crlf-lines", "a b\r\nc d\r\n e\r\n", "3"},
        {"lf-lines", "a b\nc d\n e\n", "3"},
        {"lone-cr", "a\r b\r\r c", "2"},
        {"other-white-space", "\xA0\v\f\r\n\t", "0"},
        {"space-at-end", "abc ", "1"},
        {"binary-around", std::string("\0 \xFF \x19 ", 7), "3"},
    };
    for (const CountCase& c : cases) {
        DeleteLog();
        std::string path = WriteFixture(std::string(c.name) + ".txt", c.content);
        EXPECT_EQ(Serve(path), c.reply) << c.name;
        EXPECT_EQ(ReadLog(), "(Server): file:" + path + ", spaces = " + c.reply + "\n\r\n") << c.name;
    }
}

TEST(ServeRequest, RepeatedRequestsDoNotCarryCountsOver)
{
    std::string path = WriteFixture("twice.txt", "a b c");
    EXPECT_EQ(Serve(path), "2");
    EXPECT_EQ(Serve(path), "2");
}

TEST(ServeRequest, RepliesCantOpenForFilesThatDoNotOpen)
{
    CreateDirectoryA(FixtureDir, nullptr);
    const std::string paths[] = {
        std::string(FixtureDir) + "\\missing.txt",
        "",
        FixtureDir, // a folder
        "C:\\no-such-folder\\x.txt",
    };
    for (const std::string& path : paths) {
        DeleteLog();
        std::string expected = "(Server)Can't open " + path + "!";
        EXPECT_EQ(Serve(path), expected);
        EXPECT_EQ(ReadLog(), expected + "\r\n");
        EXPECT_EQ(GetFileAttributesA((std::string(FixtureDir) + "\\missing.txt").c_str()),
                  INVALID_FILE_ATTRIBUTES) << "the open must never create the file";
    }
}

TEST(ServeRequest, LongPathsStayInsideTheBuffers)
{
    // 79 characters: the longest path a request holds.
    std::string name(79 - strlen(FixtureDir) - 1, 'n');
    std::string path = WriteFixture(name, "one two three");
    ASSERT_EQ(path.size(), 79u);

    DeleteLog();
    EXPECT_EQ(Serve(path), "2");
    EXPECT_EQ(ReadLog(), "(Server): file:" + path + ", spaces = 2\n\r\n");

    std::string missing = path.substr(0, 78) + "m";
    DeleteLog();
    std::string fullText = "(Server)Can't open " + missing + "!";
    EXPECT_EQ(Serve(missing), fullText.substr(0, 79));
    EXPECT_EQ(ReadLog(), fullText + "\r\n") << "the log line names the whole path";
}
