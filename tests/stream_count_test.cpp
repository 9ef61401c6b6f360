// The count of pipes and devices, read through the C runtime's text mode.
#include "threads/call_watchdog.h"
#include "count_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

DWORD WINAPI CountPath(void* path)
{
    int64_t spaces = 0;
    return static_cast<DWORD>(CountFileSpaces(static_cast<const char*>(path), &spaces));
}

} // namespace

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
