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

namespace {

// The test prefix serves \\korvel-host\share and the network drive N: from C:\korvel-share.
constexpr char ShareFile[] = "C:\\korvel-share\\remote.txt";

bool OpensForReading(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

struct Refusal {
    const char* path;
    const char* reason;
};

void ExpectRefused(const Refusal& refusal)
{
    DeleteLog();
    std::string text = "(Server)Can't open " + std::string(refusal.path) + "!";
    EXPECT_EQ(Serve(refusal.path), text.substr(0, 79)) << refusal.path;
    EXPECT_EQ(ReadLog(), text + " Refused: " + refusal.reason + "\r\n") << refusal.path;
}

} // namespace

TEST(ServeRequest, RefusesEveryPathThatLeavesTheMachine)
{
    HANDLE file = CreateFileA(ShareFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "a b c", 5, &written, nullptr);
    CloseHandle(file);
    // The control: the same file through its local path is counted, and the share and the drive
    // really lead to it, as Wine's redirector would for another host.
    EXPECT_EQ(Serve(ShareFile), "2");
    ASSERT_TRUE(OpensForReading("\\\\korvel-host\\share\\remote.txt"));
    ASSERT_TRUE(OpensForReading("N:\\remote.txt"));
    ASSERT_EQ(GetDriveTypeA("N:\\"), static_cast<UINT>(DRIVE_REMOTE));

    const char* leaves = "the path leaves this machine";
    const Refusal refusals[] = {
        {"\\\\korvel-host\\share\\remote.txt", leaves},
        {"//korvel-host/share/remote.txt", leaves},
        {"\\\\?\\UNC\\korvel-host\\share\\remote.txt", leaves},
        {"\\\\?\\unc\\korvel-host\\share\\remote.txt", leaves},
        {"\\\\.\\UNC\\korvel-host\\share\\remote.txt", leaves},
        {"\\??\\UNC\\korvel-host\\share\\remote.txt", leaves},
        {"//./UNC/korvel-host/share/remote.txt", leaves},
        {"\\\\.\\C:\\..\\UNC\\korvel-host\\share\\remote.txt", leaves}, // ".." resolves to UNC
        {"\\\\korvel-host\\pipe\\korvel-remote", leaves},
        {"\\\\.\\Mup\\korvel-host\\share\\remote.txt", leaves},
        {"N:\\remote.txt", leaves},
        {"n:/remote.txt", leaves},
        {"N:remote.txt", leaves},
        {"\\\\?\\N:\\remote.txt", leaves},
        {"\\\\.\\N:\\remote.txt", leaves},
        {"\\??\\N:\\remote.txt", leaves},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\remote.txt", "the path names a kernel object"},
    };
    for (const Refusal& refusal : refusals)
        ExpectRefused(refusal);

    // Local files keep every form that reaches them.
    for (const char* local : {"\\\\.\\C:\\korvel-share\\remote.txt", "\\\\?\\C:\\korvel-share\\remote.txt",
                              "C:/korvel-share/./remote.txt", "\\??\\C:\\korvel-share\\remote.txt"})
        EXPECT_EQ(Serve(local), "2") << local;
}

TEST(ServeRequest, RefusesDisksAndVolumes)
{
    const char* disk = "the path names a disk or volume";
    const Refusal refusals[] = {
        {"\\\\.\\PhysicalDrive0", disk},
        {"//./physicaldrive0", disk},
        {"\\\\.\\C:", disk},
        {"\\\\?\\c:", disk},
        {"\\\\.\\C:\\", disk},
        {"\\??\\C:", disk},
        {"\\\\.\\pipe\\..\\C:", disk}, // ".." resolves to the volume
        {"\\\\?\\Volume{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", disk},
        {"\\\\.\\Harddisk0Partition1", disk},
        {"\\\\.\\HarddiskVolume1", disk},
        {"\\\\.\\CdRom0", disk},
    };
    for (const Refusal& refusal : refusals)
        ExpectRefused(refusal);
    // Devices that are not disks are read as before.
    EXPECT_EQ(Serve("\\\\.\\NUL"), "0");
    EXPECT_EQ(Serve("NUL"), "0");
}

TEST(ServeRequest, CountsPastFourGiB)
{
    // A sparse file just over 4 GiB: spaces past the 4 GiB mark, then a 0x1A and spaces after it.
    // A 32-bit size or offset anywhere in the count would lose the first or count the last.
    std::string path = WriteFixture("past-4-gib.txt", "");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG{1} << 32) + 7;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, " a  b \x1A   ", 10, &written, nullptr));
    CloseHandle(file);

    DeleteLog();
    EXPECT_EQ(Serve(path), "4");
    EXPECT_EQ(ReadLog(), "(Server): file:" + path + ", spaces = 4\n\r\n");
    DeleteFileA(path.c_str());
}
