#pragma once

#include "channel_testing.h"
#include "request_loop.h"
#include "request_loop_testing.h"
#include "test_library.h"

#include <gtest/gtest.h>

// Stops the loop and releases the channel, as the service's stop sequence does.
inline void StopAndReleaseServer()
{
    StopServer();
    CloseKernelObjects();
}

inline DWORD WINAPI ServerThread(void* result)
{
    *static_cast<int32_t*>(result) = RunServer();
    return 0;
}

// The request loop on a thread of this process, serving clients in helper processes.
struct RunningServer {
    HANDLE thread = nullptr;
    int32_t result = -100;

    // emptyLog false keeps the log file as it is (a test that set it up itself).
    explicit RunningServer(bool emptyLog = true)
    {
        if (emptyLog)
            DeleteLog();
        ResetRequestLoopForTesting(); // a stop of an earlier test of this process is forgotten
        EXPECT_EQ(InitServer(), 0);
        thread = CreateThread(nullptr, 0, ServerThread, &result, 0, nullptr);
        EXPECT_TRUE(WaitForLogMessage("WaitClient..."));
    }
    // Stops the loop as the service's stop sequence does; true when its thread has ended.
    bool Stop(DWORD timeoutMs = 5000)
    {
        StopAndReleaseServer();
        return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    }
    ~RunningServer()
    {
        if (!ServerStopRequested())
            Stop();
        CloseHandle(thread);
    }
};
