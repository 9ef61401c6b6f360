// The count of pipes and devices, read through the C runtime's text mode.
#include "threads/call_watchdog.h"
#include "count_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

DWORD WINAPI CountPath(void* path)
{
    int64_t spaces = 0;
    return static_cast<DWORD>(CountFileSpaces(static_cast<const char*>(path), &spaces));
}

// A pipe of this process that sends its text to the one reader that opens it, then closes.
struct SentText {
    HANDLE pipe;
    std::string text;
};

DWORD WINAPI SendText(void* parameter)
{
    SentText* sent = static_cast<SentText*>(parameter);
    ConnectNamedPipe(sent->pipe, nullptr);
    DWORD written = 0;
    WriteFile(sent->pipe, sent->text.data(), static_cast<DWORD>(sent->text.size()), &written, nullptr);
    FlushFileBuffers(sent->pipe); // returns once the reader has taken the bytes
    CloseHandle(sent->pipe);
    return 0;
}

} // namespace

TEST(StreamCount, CountsAPipesSpacesAndNoOtherWhiteSpace)
{
    // Only the byte 0x20 is a space: tabs, line ends, vertical tabs, form feeds and the code page's
    // no-break space (0xA0) are not.
    const struct {
        std::string text;
        int64_t spaces;
    } cases[] = {
        {"a\tb\tc", 0},
        {" \t \t ", 3},
        {"a b\r\nc d\r\n", 2},
        {"\v\f \xa0 \n", 2},
        {std::string(70000, ' ') + "\t", 70000}, // past the stream's 64 KiB block
    };
    const char* name = "\\\\.\\pipe\\korvel-test-stream-text";
    for (const auto& c : cases) {
        SentText sent = {CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr),
                         c.text};
        ASSERT_NE(sent.pipe, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE sender = CreateThread(nullptr, 0, SendText, &sent, 0, nullptr);
        ASSERT_NE(sender, nullptr);
        int64_t spaces = -1;
        EXPECT_EQ(CountFileSpaces(name, &spaces), CountOk) << c.text.size() << " bytes";
        EXPECT_EQ(spaces, c.spaces) << c.text.substr(0, 16);
        EXPECT_EQ(WaitForSingleObject(sender, 10000), WAIT_OBJECT_0);
        CloseHandle(sender);
    }
}

TEST(StreamCount, ASerialPortEndsAtOnceInsteadOfWaitingForData)
{
    // Wine maps COM1 (and AUX) to the machine's first serial line, which never sends anything.
    // Without its read timeouts the read would wait until the watch's idle limit cancels it, so
    // "at once" means well within that limit.
    constexpr DWORD AtOnceMs = WatchedCallIdleLimitMs / 3;
    for (const char* port : {"COM1", "AUX"}) {
        HANDLE probe = CreateFileA(port, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            GTEST_SKIP() << port << " cannot be opened on this machine (error " << GetLastError() << ")";
        CloseHandle(probe);
        DWORD start = GetTickCount();
        HANDLE counting = CreateThread(nullptr, 0, CountPath, const_cast<char*>(port), 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(counting, WatchedCallIdleLimitMs + 5000), WAIT_OBJECT_0) << port << " blocked the count";
        EXPECT_LT(GetTickCount() - start, AtOnceMs) << port << " waited for data";
        DWORD result = 99;
        GetExitCodeThread(counting, &result);
        EXPECT_EQ(result, static_cast<DWORD>(CountOk)) << port;
        CloseHandle(counting);
    }
}
