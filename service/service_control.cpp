// ServiceMain, the control handler and the stop sequence.
#include "service_control.h"

#include "channel.h"
#include "log.h"
#include "request_loop.h"
#include "service_status.h"
#include "logon_follower.h"
#include "time_limits.h"

#include <cstdint>
#include <cstdio>

namespace {

// Each error line is a fixed text and one number, which always fit: snprintf's counts go unused.
constexpr size_t ErrorLineSize = 256;

// Wine's dispatcher returns as soon as stopped is reported, while the thread that reported it
// may still be writing the last log line; the entry point waits StopSequenceFinishMs for the
// sequence to end (time_limits.h).

LONG stopSequenceClaimed = 0;
HANDLE stopSequenceDone = nullptr;

// The stop sequence, run once: the first caller runs it, any later one returns at once. Its waits
// are bounded: the request in hand FinishRequestMs, the follower 2 * FollowIntervalMs, the log's
// opens never wait. So a stop asked by the service manager returns from the handler in about 4 s,
// within the 30 s that Windows' service manager gives a handler (Wine's gives 10 s, which the
// service tests' stops meet). Windows may end the process at any time after the stopped report;
// only the last log line comes after it.
// A failed start ends in a stopped report with ERROR_SERVICE_SPECIFIC_ERROR and setupError, the
// setup's result made positive, so that the service manager records a failure (and runs the
// recovery actions, where they are set to run on such a stop); every other stop reports 0.
void StopService(DWORD setupError = 0)
{
    if (InterlockedCompareExchange(&stopSequenceClaimed, 1, 0) != 0)
        return;
    ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
    // The request in hand finishes first, so its lines come before the stop's own.
    StopServer();
    StopSessionFollower();
    WriteLog("Service stopping...");
    CloseKernelObjects();
    if (setupError)
        ReportStoppedWithServiceError(setupError);
    else
        ReportStatus(SERVICE_STOPPED, NO_ERROR, 0);
    WriteLastLog("Service stopped!");
    if (stopSequenceDone)
        SetEvent(stopSequenceDone);
}

} // namespace

// On Windows the handler runs on the thread that called StartServiceCtrlDispatcherA, the main
// thread, with the program's own stack reservation (2 MiB, its header's); Wine runs it on a
// dispatcher thread of its own. Either way the stop sequence's frames are bounded like every
// function's (the build's frame limit), far below that.
void WINAPI ControlHandler(DWORD control)
{
    if (control == SERVICE_CONTROL_STOP)
        StopService();
    else
        ReportCurrentStatus();
}

void WINAPI ServiceMain(DWORD, LPSTR*)
{
    serviceState.statusHandle = RegisterServiceCtrlHandlerA(ServiceName, ControlHandler);
    if (!serviceState.statusHandle) {
        WriteLog("Error RegisterServiceCtrlHandler");
        return;
    }
    serviceState.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    serviceState.status.dwServiceSpecificExitCode = 0;
    // Windows' service manager waits 30 s for the process to connect (before that: one log
    // line, whose open never waits) and StartWaitHint for running. Until then the service makes
    // its objects and looks once at the session's logon (on Windows an RPC to the session
    // manager): no call that waits on a client or a file.
    ReportStatus(SERVICE_START_PENDING, NO_ERROR, StartWaitHint);
    WriteLog("Service starting...");

    char buf[ErrorLineSize];
    // The first look at the session's logon comes before the objects, so they are made with the
    // list that grants its user.
    if (!StartSessionFollower()) {
        (void)snprintf(buf, sizeof buf, "CreateThread: Error %ld\n", static_cast<long>(GetLastError()));
        WriteLog(buf);
        StopService();
        return;
    }
    int32_t initResult = InitServer();
    if (initResult < 0) {
        (void)snprintf(buf, sizeof buf, "Error init server %d", static_cast<int>(initResult));
        WriteLog(buf);
        StopService(static_cast<DWORD>(-initResult));
        return;
    }
    ReportStatus(SERVICE_RUNNING, NO_ERROR, 0);
    WriteLog("Service started!");

    RunServer();
    // After a stop the loop returns on its own; the sequence is then already the handler's.
    if (ServerStopRequested())
        return;
    // The loop returns of its own only when its wait failed, and returns 0 then: the line carries
    // the setup's result (0 here), which tells it apart from a failed setup's "Error init server".
    (void)snprintf(buf, sizeof buf, "Error starting server %d", static_cast<int>(initResult));
    WriteLog(buf);
    StopService();
}

int RunServiceDispatcher()
{
    SERVICE_TABLE_ENTRYA DispatcherTable[] = {
        {const_cast<char*>(ServiceName), ServiceMain},
        {nullptr, nullptr},
    };
    stopSequenceDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WriteLog("Korvel service entry point");
    if (!StartServiceCtrlDispatcherA(DispatcherTable)) {
        char buffer[ErrorLineSize];
        (void)snprintf(buffer, sizeof buffer, "StartServiceCtrlDispatcher: Error %ld\n",
                 static_cast<long>(GetLastError()));
        WriteLog(buffer);
        return 0;
    }
    if (stopSequenceDone && InterlockedCompareExchange(&stopSequenceClaimed, 0, 0) != 0)
        WaitForSingleObject(stopSequenceDone, StopSequenceFinishMs);
    return 0;
}
