#include "log.h"
#include "test_library.h"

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

TEST(WriteLog, DropsLinesWhileAnotherProcessHoldsTheFile)
{
    DeleteLog();
    WriteLog("before");
    Helper holder(std::string("hold ") + LogFilePath + " Local\\korvel-test-release");
    ASSERT_EQ(holder.ReadLine(), "held");

    EXPECT_EQ(WriteLog("while held"), -1);

    HANDLE release = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\korvel-test-release");
    ASSERT_NE(release, nullptr);
    SetEvent(release);
    EXPECT_TRUE(holder.Exited(10000));
    CloseHandle(release);

    EXPECT_EQ(WriteLog("after"), 7);
    EXPECT_EQ(ReadLog(), "before\r\nafter\r\n");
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
