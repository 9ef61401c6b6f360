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

TEST(ServeRequest, ReadErrorRepliesCantOpenAndLogsCantRead)
{
    // A pipe whose writer disconnects: the read after its data fails (Wine does not enforce
    // byte-range locks on reads, so a locked disk file cannot be used for this).
    std::string path = "\\\\.\\pipe\\korvel-test-cut";
    Helper writer("pipe " + path + " cut");
    ASSERT_EQ(writer.ReadLine(), "ready");

    DeleteLog();
    EXPECT_EQ(Serve(path), "(Server)Can't open " + path + "!")
        << "a count cut short by a failed read is never sent";
    EXPECT_EQ(ReadLog(), "(Server)Can't read " + path + "!\r\n");
}

TEST(ServeRequest, CountsBeyondThirtyTwoBits)
{
    // 2^31 + 5 spaces: a 32-bit counter would wrap to a negative number.
    constexpr int64_t expected = (int64_t{1} << 31) + 5;
    std::string path = WriteFixture("huge.txt", "");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    static char block[1 << 20];
    memset(block, ' ', sizeof block);
    DWORD written = 0;
    for (int64_t left = expected; left > 0; left -= written) {
        DWORD chunk = static_cast<DWORD>(left < int64_t{sizeof block} ? left : sizeof block);
        ASSERT_TRUE(WriteFile(file, block, chunk, &written, nullptr));
    }
    CloseHandle(file);

    DeleteLog();
    EXPECT_EQ(Serve(path), std::to_string(expected));
    EXPECT_EQ(ReadLog(), "(Server): file:" + path + ", spaces = " + std::to_string(expected) + "\n\r\n");
    DeleteFileA(path.c_str());
}
