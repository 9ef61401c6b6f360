#include "log.h"
#include "request.h"
#include "access/user_open.h"
#include "access/session_user.h"
#include "access/session_user_testing.h"
#include "pipe_servers.h"
#include "test_library.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cctype>
#include <cstring>
#include <memory>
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
    ServeRequest(path.c_str(), nullptr, reply);
    EXPECT_EQ(memchr(reply, '\0', MessageSize) != nullptr, true) << "reply longer than 79 characters";
    EXPECT_EQ(reply[MessageSize], '#') << "reply written past its buffer";
    return reply;
}

} // namespace

TEST(Request, CountsSpacesAsTextModeReadsThem)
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
        EXPECT_EQ(ReadLog(), CountedLine(path, c.reply) + "\r\n") << c.name;
    }
}

TEST(Request, RepeatedRequestsDoNotCarryCountsOver)
{
    std::string path = WriteFixture("twice.txt", "a b c");
    EXPECT_EQ(Serve(path), "2");
    EXPECT_EQ(Serve(path), "2");
}

TEST(Request, RepliesCantOpenForFilesThatDoNotOpen)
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
        std::string expected = CantOpenText(path);
        EXPECT_EQ(Serve(path), expected);
        EXPECT_EQ(ReadLog(), expected + "\r\n");
        EXPECT_EQ(GetFileAttributesA((std::string(FixtureDir) + "\\missing.txt").c_str()),
                  INVALID_FILE_ATTRIBUTES) << "the open must never create the file";
    }
}

TEST(Request, LongPathsStayInsideTheBuffers)
{
    // 79 characters: the longest path a request holds.
    std::string name(79 - strlen(FixtureDir) - 1, 'n');
    std::string path = WriteFixture(name, "one two three");
    ASSERT_EQ(path.size(), 79u);

    DeleteLog();
    EXPECT_EQ(Serve(path), "2");
    EXPECT_EQ(ReadLog(), CountedLine(path, "2") + "\r\n");

    std::string missing = path.substr(0, 78) + "m";
    DeleteLog();
    std::string fullText = CantOpenText(missing);
    EXPECT_EQ(Serve(missing), fullText.substr(0, 79));
    EXPECT_EQ(ReadLog(), fullText + "\r\n") << "the log line names the whole path";
}

TEST(Request, ReadErrorRepliesCantOpenAndLogsCantRead)
{
    // A pipe whose writer disconnects: the read after its data fails (Wine does not enforce
    // byte-range locks on reads, so a locked disk file cannot be used for this).
    std::string path = "\\\\.\\pipe\\korvel-test-cut";
    Helper writer("pipe " + path + " cut");
    ASSERT_EQ(writer.ReadLine(), "ready");

    DeleteLog();
    EXPECT_EQ(Serve(path), CantOpenText(path))
        << "a count cut short by a failed read is never sent";
    EXPECT_EQ(ReadLog(), CantReadLine(path) + "\r\n");
}

namespace {

// A pipe of this process, made before the request that names it and served "slow" ("a b ", so
// counted 2) by a thread. A pipe that the request never opened is opened and closed here, so that
// the thread ends.
struct SlowPipe {
    std::string name;
    HANDLE thread = nullptr;
    explicit SlowPipe(const std::string& pipeName) : name(pipeName)
    {
        HANDLE pipe = CreateServedPipe(name.c_str());
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
        if (pipe != INVALID_HANDLE_VALUE)
            thread = CreateThread(nullptr, 0, ServePipeSlowly, pipe, 0, nullptr);
    }
    ~SlowPipe()
    {
        if (!thread)
            return;
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            // Connected and gone at once: the thread's write then fails, and it ends.
            HANDLE reader = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (reader != INVALID_HANDLE_VALUE)
                CloseHandle(reader);
        }
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << name;
        CloseHandle(thread);
    }
};

} // namespace

TEST(Request, LogsTheCountedPathWithItsControlBytesEscaped)
{
    // A pipe's name may hold any byte but a backslash, and a pipe is counted: its name's control
    // bytes must not start lines of their own in the counted line, nor reach a terminal.
    struct Forged {
        const char* path;  // as the request names it
        const char* shown; // as the counted line must show it
    };
    const Forged cases[] = {
        {"\\\\.\\pipe\\korvel-test\r\n(Server): file:C:\\x, spaces = 0\n\r\nSend responce!",
         "\\\\.\\pipe\\korvel-test\\r\\n(Server): file:C:\\x, spaces = 0\\n\\r\\nSend responce!"},
        {"\\\\.\\pipe\\korvel-test\nWaitClient...", "\\\\.\\pipe\\korvel-test\\nWaitClient..."},
        {"\\\\.\\pipe\\korvel-test\rService stopped!", "\\\\.\\pipe\\korvel-test\\rService stopped!"},
        {"\\\\.\\pipe\\korvel-\x1b[2J\x1b]0;owned\x07", "\\\\.\\pipe\\korvel-\\x1b[2J\\x1b]0;owned\\x07"},
        {"\\\\.\\pipe\\korvel-\x7f\x01\tb\x1f", "\\\\.\\pipe\\korvel-\\x7f\\x01\\tb\\x1f"},
    };
    for (const Forged& c : cases) {
        ASSERT_LE(strlen(c.path), 79u) << c.shown;
        SlowPipe pipe(c.path);
        DeleteLog();
        EXPECT_EQ(Serve(c.path), "2") << c.shown << ": " << ReadLog();
        EXPECT_EQ(ReadLog(), CountedLine(c.shown, "2") + "\r\n") << "one line, the path escaped";
    }
}

TEST(Request, CountsBeyondThirtyTwoBits)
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
    EXPECT_EQ(ReadLog(), CountedLine(path, std::to_string(expected)) + "\r\n");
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

// A request path and what it must give: the count, or the reason of its refusal; nullptr for a
// plain failed open. A pipe is served by a helper made before the request.
struct PathCase {
    const char* path;
    const char* countOrReason;
    bool pipe = false;
};

void ExpectServedAs(const PathCase& c)
{
    std::unique_ptr<Helper> writer;
    if (c.pipe) {
        writer = std::make_unique<Helper>(std::string("pipe \\\\.\\pipe\\korvel-test-table slow"));
        ASSERT_EQ(writer->ReadLine(), "ready") << c.path;
    }
    DeleteLog();
    std::string text = CantOpenText(std::string(c.path));
    std::string reply = Serve(c.path);
    if (c.countOrReason && isdigit(static_cast<unsigned char>(c.countOrReason[0]))) {
        EXPECT_EQ(reply, c.countOrReason) << c.path << ": " << ReadLog();
        return;
    }
    EXPECT_EQ(reply, text.substr(0, 79)) << c.path;
    std::string reason = c.countOrReason ? std::string(" Refused: ") + c.countOrReason : "";
    EXPECT_EQ(ReadLog(), text + reason + "\r\n") << c.path;
}

} // namespace

TEST(PathCheck, AcceptsOnlyLocalFilesPipesAndDosDevices)
{
    HANDLE file = CreateFileA(ShareFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "a b c", 5, &written, nullptr);
    CloseHandle(file);
    // The share and the network drive really lead to the control file, as Wine's redirector
    // would for another host; Wine's mount manager calls the drive remote.
    ASSERT_TRUE(OpensForReading("\\\\korvel-host\\share\\remote.txt"));
    ASSERT_TRUE(OpensForReading("N:\\remote.txt"));
    ASSERT_EQ(GetDriveTypeA("N:\\"), static_cast<UINT>(DRIVE_REMOTE));
    char volume[MAX_PATH];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", volume, sizeof volume));
    const std::string onVolume = std::string(volume) + "korvel-share\\remote.txt";

    // Every form a client may use, with its count, and every other form, with the reason the log
    // gives. "2" is the count of the control file, and of the pipe, which sends "a b ".
    const char* leaves = "the path leaves this machine";
    const char* disk = "the path names a disk or volume";
    const char* kernel = "the path names a kernel object";
    const char* other = "the path names no local file, pipe or DOS device";
    const PathCase cases[] = {
        {"C:\\korvel-share\\remote.txt", "2"},
        {"C:/korvel-share/./remote.txt", "2"},
        {"\\\\?\\C:\\korvel-share\\remote.txt", "2"},
        {"\\??\\C:\\korvel-share\\remote.txt", "2"},
        {"\\\\.\\C:\\korvel-share\\remote.txt", "2"},
        {"\\\\.\\pipe\\korvel-test-table", "2", true},
        {"\\\\?\\pipe\\korvel-test-table", "2", true},
        {"//./pipe/korvel-test-table", "2", true},
        {"NUL", "0"},
        {"\\\\.\\NUL", "0"},
        {"\\\\?\\nul", "0"},
        {"C:\\korvel-share\\nul", "0"},
        // A volume by its GUID is judged as its drive; Wine cannot open such paths, so the plain
        // failed open shows that it was let through.
        {onVolume.c_str(), nullptr},
        // A drive letter is judged by what its opened file is on. Wine's network drive is so
        // only to its mount manager: its files are on local storage, and so are counted. On
        // Windows the handle of a network drive's file is a remote device's, and is refused.
        {"N:\\remote.txt", "2"},
        {"n:/remote.txt", "2"},
        {"N:remote.txt", "2"},
        {"\\\\?\\N:\\remote.txt", "2"},
        {"\\\\.\\N:\\remote.txt", "2"},
        {"\\??\\N:\\remote.txt", "2"},
        // Leaving the machine.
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
        // The kernel's device names, which on Windows lead back to shares, disks and volumes.
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\remote.txt", kernel},
        {"\\\\?\\GLOBAL\\GLOBALROOT\\Device\\Mup\\korvel-host\\share\\remote.txt", kernel},
        {"\\\\?\\Global\\UNC\\korvel-host\\share\\remote.txt", kernel},
        {"\\\\.\\Global\\UNC\\korvel-host\\share\\remote.txt", kernel},
        {"\\??\\Global\\UNC\\korvel-host\\share\\remote.txt", kernel},
        {"\\\\?\\Global\\Global\\UNC\\korvel-host\\share\\remote.txt", kernel},
        {"\\\\?\\Global\\PhysicalDrive0", kernel},
        {"\\\\.\\Global\\C:", kernel},
        {"\\\\.\\Global\\C:\\korvel-share\\remote.txt", kernel},
        // Disks and volumes themselves.
        {"\\\\.\\PhysicalDrive0", disk},
        {"//./physicaldrive0", disk},
        {"\\\\.\\C:", disk},
        {"\\\\?\\c:", disk},
        {"\\\\.\\C:\\", disk},
        {"\\??\\C:", disk},
        {"\\\\.\\pipe\\..\\C:", disk}, // ".." resolves to the volume
        {volume, disk},
        {"\\\\?\\Volume{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", disk},
        {"\\\\.\\Harddisk0Partition1", disk},
        {"\\\\.\\HarddiskVolume1", disk},
        {"\\\\.\\CdRom0", disk},
        // Any other name of the device namespace.
        {"\\\\.\\HarddiskVolume1\\korvel-share\\remote.txt", other},
        {"\\\\?\\STORAGE#Volume#{6ba7b810-9dad-11d1-80b4-00c04fd430c8}#0000000000100000#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}", other},
        {"\\\\?\\SCSI#Disk&Ven_Korvel&Prod_Test#4&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", other},
        {"\\\\.\\mailslot\\korvel", other},
        {"\\\\.\\pipe\\", other},
        {"\\\\.\\CON", other},
        {"\\\\.\\CONIN$", other},
        {"\\\\?\\C:/korvel-share/remote.txt", other}, // "/" is no separator after "\\?\"
        {"\\\\.\\KsecDD", other},
        {"\\\\.\\COM1\\x", other},
    };
    for (const PathCase& c : cases)
        ExpectServedAs(c);
}

TEST(UserOpen, JudgesTheOpenedHandleAndRefusesNothingLocal)
{
    // On Windows a junction or link can turn a path judged local into a volume or a share; Wine
    // cannot make one, so this shows what it can: local handles pass, a volume's does not.
    std::string path = WriteFixture("handle.txt", "a b");
    Helper writer("pipe \\\\.\\pipe\\korvel-test-handle slow");
    ASSERT_EQ(writer.ReadLine(), "ready");
    for (const char* local : {path.c_str(), "\\\\.\\pipe\\korvel-test-handle", "NUL"}) {
        HANDLE file = CreateFileA(local, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << local;
        DWORD type = FILE_TYPE_UNKNOWN;
        EXPECT_EQ(CheckOpenedFile(file, &type), NotRefused) << local;
        // The kind that the one device query gives is what GetFileType says.
        EXPECT_EQ(type, GetFileType(file)) << local;
        CloseHandle(file);
    }
    HANDLE volume = CreateFileA("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DWORD type = FILE_TYPE_DISK;
    EXPECT_NE(CheckOpenedFile(volume, &type), NotRefused);
    EXPECT_EQ(type, static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    CloseHandle(volume);
}

namespace {

bool NoUserLoggedOn(ULONG, HANDLE* token, PSID)
{
    *token = nullptr;
    return false;
}

} // namespace

TEST(UserOpen, ReadsWithTheRightsOfTheSessionsUser)
{
    // The service runs as root here and opens all three files; the user of the session may read
    // only the first (see tests/scripts/linux_fixtures.sh).
    const std::string folder = "C:\\korvel-rights";
    if (GetFileAttributesA((folder + "\\other-user.txt").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the fixtures were left out: making another user's file needs root";
    const PathCase cases[] = {
        {"C:\\korvel-rights\\readable.txt", "2"},
        {"C:\\korvel-rights\\system-only.txt", "the session's user may not read it"},
        {"C:\\korvel-rights\\other-user.txt", "the session's user may not read it"},
        {"C:/korvel-rights/./other-user.txt", "the session's user may not read it"},
    };
    for (const PathCase& c : cases)
        ExpectServedAs(c);
}

namespace {

// Another user logged on to the session: the test's own token with Everyone made deny-only, known
// by another logon SID, so that it may not read a file that only Everyone may read.
bool UserOutsideEveryoneLoggedOn(ULONG session, HANDLE* token, PSID logonSid)
{
    PSID other = nullptr;
    if (!QuerySessionLogon(session, token, logonSid) || !ConvertStringSidToSidA("S-1-5-5-0-4343", &other))
        return false;
    CopySid(SECURITY_MAX_SID_SIZE, logonSid, other);
    LocalFree(other);
    HANDLE own = nullptr, restricted = nullptr;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    SID_AND_ATTRIBUTES denied = {everyone, 0};
    bool made = OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &own) &&
                CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size) &&
                CreateRestrictedToken(own, 0, 1, &denied, 0, nullptr, 0, nullptr, &restricted);
    CloseHandle(*token);
    *token = nullptr;
    made = made && DuplicateTokenEx(restricted, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                                    TokenImpersonation, token);
    if (own)
        CloseHandle(own);
    if (restricted)
        CloseHandle(restricted);
    return made;
}

} // namespace

TEST(UserOpen, AFileOneUserMayReadIsJudgedAnewForTheNext)
{
    // The access check remembers the last list it let through, for the logon it let it through
    // for: once another user has logged on, the same list is judged again.
    const char* path = "C:\\korvel-rights\\everyone.txt";
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the fixtures were left out: making another user's file needs root";
    FollowSessionLogon();
    ExpectServedAs({path, "2"});
    ExpectServedAs({path, "2"}); // let through as remembered
    SetSessionLogonQueryForTesting(UserOutsideEveryoneLoggedOn);
    FollowSessionLogon();
    ExpectServedAs({path, "the session's user may not read it"});
    SetSessionLogonQueryForTesting(nullptr);
    FollowSessionLogon();
    ExpectServedAs({path, "2"});
}

TEST(SessionUser, OpensNothingWhenNoUserIsLoggedOnToTheSession)
{
    // A pipe instance of this test's own: a client that opened it would connect it.
    const char* pipeName = "\\\\.\\pipe\\korvel-test-no-user";
    HANDLE pipe = CreateNamedPipeA(pipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string file = WriteFixture("no-user.txt", "a b");
    SetSessionLogonQueryForTesting(NoUserLoggedOn);
    FollowSessionLogon();
    ExpectServedAs({file.c_str(), "no user is logged on to the session"});
    ExpectServedAs({pipeName, "no user is logged on to the session"});
    SetSessionLogonQueryForTesting(nullptr);
    FollowSessionLogon();

    OVERLAPPED connect = {};
    connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(pipe, &connect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "a client opened the pipe";
    CancelIo(pipe);
    CloseHandle(connect.hEvent);
    CloseHandle(pipe);
    EXPECT_EQ(Serve(file), "1") << "counted again once the user is there";
}

namespace {

BOOL WINAPI RevertFails(PHANDLE, HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// The threads of this process that have a token of their own: the request's work runs on a
// worker thread of the server's.
int ThreadsActingAsAUser()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    int acting = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        HANDLE token = nullptr;
        if (thread && OpenThreadToken(thread, TOKEN_QUERY, TRUE, &token)) {
            ++acting;
            CloseHandle(token);
        }
        if (thread)
            CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return acting;
}

} // namespace

TEST(SessionUser, RefusesWhileItsWorkerCannotStopActingAsAUserWhoLoggedOff)
{
    // The request's worker acts as the session's user from one request to the next. Once that user
    // has logged off, a worker that could not stop acting so would read the next request with the
    // user's rights (the one call a test replaces: a revert cannot be made to fail).
    std::string file = WriteFixture("no-revert.txt", "a b");
    EXPECT_EQ(Serve(file), "1");
    EXPECT_EQ(ThreadsActingAsAUser(), 1) << "the worker acts as the user";
    SetSessionLogonQueryForTesting(NoUserLoggedOn);
    FollowSessionLogon();
    SetRevertForTesting(RevertFails);
    ExpectServedAs({file.c_str(), "the service could not stop acting as the session's user"});
    SetRevertForTesting(nullptr);
    ExpectServedAs({file.c_str(), "no user is logged on to the session"});
    EXPECT_EQ(ThreadsActingAsAUser(), 0) << "a thread of the process still acts as the user";
    SetSessionLogonQueryForTesting(nullptr);
    FollowSessionLogon();
    EXPECT_EQ(Serve(file), "1") << "counted again once the user is back";
}

TEST(Request, CountsPastFourGiB)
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
    EXPECT_EQ(ReadLog(), CountedLine(path, "4") + "\r\n");
    DeleteFileA(path.c_str());
}
