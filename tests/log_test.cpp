#include "log.h"
#include "log_testing.h"
#include "test_library.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

TEST(WriteLog, CreatesTheFileAndWritesLinesWithCrLf)
{
    DeleteLog();
    EXPECT_EQ(WriteLog("Server Ready!"), 15);
    EXPECT_EQ(WriteLog(""), 2);
    EXPECT_EQ(WriteLog("Creating events\n"), 18);
    EXPECT_EQ(ReadLog(), std::string("Server Ready!\r\n\r\nCreating events\n\r\n"));
}

namespace {

// Whether the log's access list grants anything to a SID other than SYSTEM, the Administrators and
// the file's owner. Under Wine a file's list is read back from its Unix mode: the owner's bits as
// the owner's entry, the other users' bits as an entry for Everyone.
bool LogGrantsOthers()
{
    LockLogFile();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD read = GetNamedSecurityInfoA(LogFilePath, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
    UnlockLogFile();
    EXPECT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    bool others = read != ERROR_SUCCESS || !dacl;
    for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &ace->SidStart;
        others = !IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid) &&
                 !(owner && EqualSid(sid, owner));
    }
    LocalFree(descriptor);
    return others;
}

} // namespace

TEST(WriteLog, CreatesTheLogForSystemAndTheAdministratorsAlone)
{
    // The log names every request's path, whoever sent it.
    DeleteLog();
    ASSERT_EQ(WriteLog("first"), 7);
    EXPECT_FALSE(LogGrantsOthers()) << "a log the writer creates is the administrators'";

    // A log that exists keeps the list it has: here one that lets every user read (a file made
    // with no list of its own, as an administrator may choose).
    DeleteLog();
    WriteFixture("..\\logfile.log", "");
    ASSERT_TRUE(LogGrantsOthers());
    EXPECT_EQ(WriteLog("next"), 6);
    EXPECT_TRUE(LogGrantsOthers());
}

TEST(WriteLog, AppendsAfterExistingContent)
{
    DeleteLog();
    WriteFixture("..\\logfile.log", "earlier bytes, no line end");
    EXPECT_EQ(WriteLog("next"), 6);
    EXPECT_EQ(ReadLog(), "earlier bytes, no line endnext\r\n");
}

TEST(WriteLog, CutsAMessageTooLongForTheLineBuffer)
{
    DeleteLog();
    std::string longMessage(1000, 'x');
    longMessage += "tail";
    EXPECT_EQ(WriteLog(longMessage.c_str()), 255);
    EXPECT_EQ(ReadLog(), std::string(253, 'x') + "\r\n");
    EXPECT_EQ(WriteLog(std::string(253, 'y').c_str()), 255);
}

namespace {

// The log's open as Windows completes it when another process holds an oplock on the file. Asked
// with FILE_COMPLETE_IF_OPLOCKED, it returns at once, with a handle and a status that says the
// break of the oplock is still going on; asked without, it waits until the holder lets go, which
// this stand-in marks and cuts short. Wine has no oplocks.
constexpr ULONG CompleteIfOplocked = 0x00000100; // FILE_COMPLETE_IF_OPLOCKED
bool oplockMet = false;
bool waitedForOplock = false;

NTSTATUS NTAPI OpenMeetingAnOplockOnce(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                       PIO_STATUS_BLOCK io, PLARGE_INTEGER allocation, ULONG fileAttributes,
                                       ULONG share, ULONG disposition, ULONG options, PVOID extended,
                                       ULONG extendedSize)
{
    if (!oplockMet && !(options & CompleteIfOplocked)) {
        oplockMet = true;
        waitedForOplock = true;
    }
    NTSTATUS status = NtCreateFile(file, access, attributes, io, allocation, fileAttributes, share, disposition,
                                   options, extended, extendedSize);
    if (status != 0 || oplockMet)
        return status;
    oplockMet = true;
    return 0x00000108; // STATUS_OPLOCK_BREAK_IN_PROGRESS
}

} // namespace

TEST(WriteLog, DropsALineWhoseOpenWouldWaitForAnOplockAndWritesTheNext)
{
    DeleteLog();
    WriteLog("before");
    oplockMet = false;
    waitedForOplock = false;
    SetLogOpenForTesting(OpenMeetingAnOplockOnce);
    EXPECT_EQ(WriteLog("while an oplock breaks"), -1);
    EXPECT_EQ(WriteLog("after"), 7);
    SetLogOpenForTesting(nullptr);
    EXPECT_TRUE(oplockMet);
    EXPECT_FALSE(waitedForOplock) << "the open would have waited for the oplock's holder";
    EXPECT_EQ(ReadLog(), "before\r\nafter\r\n") << "the handle of the dropped line was closed";
}

namespace {

// The log's open as it is, with the mode of the handle it gave read back from the handle itself
// (FileModeInformation: FILE_WRITE_THROUGH when writes go to the disk before they return).
constexpr FILE_INFORMATION_CLASS FileModeInformationClass = static_cast<FILE_INFORMATION_CLASS>(16);
constexpr ULONG WriteThroughMode = 0x00000002; // FILE_WRITE_THROUGH
int opened = 0;
int openedWritingThrough = 0;

NTSTATUS NTAPI OpenReadingTheMode(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                  PLARGE_INTEGER allocation, ULONG fileAttributes, ULONG share, ULONG disposition,
                                  ULONG options, PVOID extended, ULONG extendedSize)
{
    NTSTATUS status = NtCreateFile(file, access, attributes, io, allocation, fileAttributes, share, disposition,
                                   options, extended, extendedSize);
    if (status != 0)
        return status;
    ULONG mode = 0;
    IO_STATUS_BLOCK queried = {};
    ++opened;
    if (NtQueryInformationFile(*file, &queried, &mode, sizeof mode, FileModeInformationClass) == 0 &&
        (mode & WriteThroughMode))
        ++openedWritingThrough;
    return status;
}

} // namespace

TEST(WriteLog, WritesEachLineThroughToTheDisk)
{
    // A line is on the disk once WriteLog has returned, so the last lines before a crash or a
    // power loss are there. Wine ignores write-through and cannot lose them; the mode read back
    // from the line's handle shows what Windows is asked to do. Both the create and the open.
    struct Case {
        const char* name;
        const char* existing; // the log before the line, or nullptr for none
        const char* log;      // after it
    };
    const Case cases[] = {
        {"created", nullptr, "line\r\n"},
        {"opened", "earlier\r\n", "earlier\r\nline\r\n"},
    };
    for (const Case& c : cases) {
        DeleteLog();
        if (c.existing)
            WriteFixture("..\\logfile.log", c.existing);
        opened = 0;
        openedWritingThrough = 0;
        SetLogOpenForTesting(OpenReadingTheMode);
        int32_t written = WriteLog("line");
        SetLogOpenForTesting(nullptr);
        EXPECT_EQ(written, 6) << c.name;
        EXPECT_EQ(ReadLog(), c.log) << c.name;
        EXPECT_EQ(opened, 1) << c.name;
        EXPECT_EQ(openedWritingThrough, 1) << c.name << ": the line's handle does not write through";
    }
}

TEST(WriteLog, WritesOnlyToTheLogFileItself)
{
    // A hard link at the log's name leads to another file: nothing is written to it, and once
    // the link is gone the log is written again. (Links made before the service starts, and
    // symbolic ones, are tested by tests/scripts/log_link_test.sh.)
    DeleteLog();
    std::string other = WriteFixture("not-the-log.txt", "untouched");
    ASSERT_TRUE(CreateHardLinkA(LogFilePath, other.c_str(), nullptr));
    EXPECT_EQ(WriteLog("through a hard link"), -1);
    EXPECT_EQ(ReadLog(), "untouched");
    DeleteLog();
    // The log itself, once it has a second name, is no longer written either.
    EXPECT_EQ(WriteLog("first"), 7);
    std::string second = std::string(FixtureDir) + "\\second-name.log";
    DeleteFileA(second.c_str());
    ASSERT_TRUE(CreateHardLinkA(second.c_str(), LogFilePath, nullptr));
    EXPECT_EQ(WriteLog("with a second name"), -1);
    ASSERT_TRUE(DeleteFileA(second.c_str()));
    EXPECT_EQ(WriteLog("again"), 7);
    EXPECT_EQ(ReadLog(), "first\r\nagain\r\n");
}

TEST(WriteLog, DropsLinesWhileAnotherProcessHoldsTheFileWithOrWithoutSharing)
{
    // The log is opened without sharing, so no other process may read, write or move it while a
    // line goes in: one that holds it open, sharing it or not, makes the line drop. A writer that
    // shared the file would meet a holder that shares everything and write beside it.
    const char* holders[] = {
        "",        // read and write, no sharing
        " read",   // these share everything
        " write",
        " delete",
    };
    for (const char* holding : holders) {
        std::string access = *holding ? std::string("held for") + holding + ", shared" : "held without sharing";
        DeleteLog();
        WriteLog("before");
        Helper holder(std::string("hold ") + LogFilePath + " Local\\korvel-test-release" + holding);
        ASSERT_EQ(holder.ReadLine(), "held") << access;

        EXPECT_EQ(WriteLog("while held"), -1) << access;

        HANDLE release = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\korvel-test-release");
        ASSERT_NE(release, nullptr);
        SetEvent(release);
        EXPECT_TRUE(holder.Exited(10000)) << access;
        CloseHandle(release);

        EXPECT_EQ(WriteLog("after"), 7) << access;
        EXPECT_EQ(ReadLog(), "before\r\nafter\r\n") << access;
    }
}

namespace {

DWORD WINAPI LogLines(void* text)
{
    for (int i = 0; i < 300; ++i)
        WriteLog(static_cast<const char*>(text));
    return 0;
}

} // namespace

TEST(WriteLog, ThreadsOfOneProcessNeverLoseLinesToEachOther)
{
    DeleteLog();
    char first[] = "first thread";
    char second[] = "second thread";
    HANDLE threads[] = {CreateThread(nullptr, 0, LogLines, first, 0, nullptr),
                        CreateThread(nullptr, 0, LogLines, second, 0, nullptr)};
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 30000), WAIT_OBJECT_0);
    int firsts = 0, seconds = 0;
    for (const std::string& line : LogMessages()) {
        firsts += line == first;
        seconds += line == second;
    }
    EXPECT_EQ(firsts, 300);
    EXPECT_EQ(seconds, 300);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
}

TEST(WriteLog, GoesAfterTheEndOfALogPastFourGiB)
{
    // A sparse log just past 4 GiB, its first bytes marked: the line must go after its end and
    // leave its start alone.
    DeleteLog();
    WriteFixture("..\\logfile.log", "start of the log\r\n");
    HANDLE file = CreateFileA(LogFilePath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = (LONGLONG{1} << 32) + 100;
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);

    EXPECT_EQ(WriteLog("past 4 GiB"), 12);

    file = CreateFileA(LogFilePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER now = {};
    GetFileSizeEx(file, &now);
    EXPECT_EQ(now.QuadPart, size.QuadPart + 12);
    char head[18] = {};
    char tail[12] = {};
    DWORD got = 0;
    ReadFile(file, head, sizeof head, &got, nullptr);
    SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
    ReadFile(file, tail, sizeof tail, &got, nullptr);
    CloseHandle(file);
    EXPECT_EQ(std::string(head, sizeof head), "start of the log\r\n");
    EXPECT_EQ(std::string(tail, sizeof tail), "past 4 GiB\r\n");
    DeleteLog();
}

TEST(WriteLastLog, WritesTheProcesssLastLineAndDropsEveryLaterOne)
{
    DeleteLog();
    WriteLog("before");
    EXPECT_EQ(WriteLastLog("Service stopped!"), 18);
    EXPECT_EQ(WriteLog("(Server)Can't read \\\\.\\pipe\\late!"), -1);
    EXPECT_EQ(ReadLog(), "before\r\nService stopped!\r\n");
}
