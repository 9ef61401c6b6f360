// Where a small-file request's own work goes: each step of a request's file work timed alone,
// in-process, on the same file, beside the whole and the bare open, read and close.
#include "bench.h"
#include "count/disk_count.h"
#include "access/path_check.h"
#include "request.h"
#include "workers/worker_pool.h"
#include "access/user_open.h"
#include "threads/call_watchdog.h"
#include "access/session_user.h"
#include "access/session_user_testing.h"
#include "workers/worker_context.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int Rounds = 2000;
constexpr int Blocks = 10;

// A step of the whole, the way a step was done before (replaced), a call inside a step shown alone
// (detail), the whole, or its floor.
enum class StepKind { Part, Replaced, Detail, Whole, Floor };

struct Step {
    const char* what;
    StepKind kind;
    std::function<void()> run;
    std::vector<double> idle, busy;
    std::function<double()> timed = nullptr; // instead of run: times its own part, in seconds
};

// A second thread that runs a function handed to it and hands back, as a request's file work
// could be done on a thread of its own: the cost of the handover alone.
struct HandoverThread {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    bool work = false;
    HANDLE thread = nullptr;
};
HandoverThread handover;

DWORD WINAPI TakeHandovers(void*)
{
    AcquireSRWLockExclusive(&handover.lock);
    for (;;) {
        while (!handover.work)
            SleepConditionVariableSRW(&handover.changed, &handover.lock, INFINITE, 0);
        handover.work = false;
        WakeAllConditionVariable(&handover.changed);
    }
}

void HandOverAndBack()
{
    AcquireSRWLockExclusive(&handover.lock);
    handover.work = true;
    WakeAllConditionVariable(&handover.changed);
    while (handover.work)
        SleepConditionVariableSRW(&handover.changed, &handover.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&handover.lock);
}

HANDLE OpenAsRequest(const char* path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// What acting as the user cost while the token was asked of the session on every request, and
// set and reverted around each open.
void ActWithATokenAskedNow()
{
    HANDLE token = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    if (QuerySessionLogon(1, &token, sid)) {
        SetThreadToken(nullptr, token);
        SetThreadToken(nullptr, nullptr);
    }
    if (token)
        CloseHandle(token);
}

// FILE_FS_DEVICE_INFORMATION, from the driver kit's headers.
struct DeviceInformation {
    ULONG deviceType;
    ULONG characteristics;
};

void QueryDevice(HANDLE file)
{
    IO_STATUS_BLOCK status = {};
    DeviceInformation device = {};
    NtQueryVolumeInformationFile(file, &status, &device, sizeof device, static_cast<FS_INFORMATION_CLASS>(4));
}

void QueryName(HANDLE file)
{
    struct {
        FILE_NAME_INFO info;
        WCHAR more[MAX_PATH];
    } name = {};
    GetFileInformationByHandleEx(file, FileNameInfo, &name, sizeof name);
}

void QueryDescriptor(HANDLE file, UserOpenSpace* open)
{
    DWORD needed = 0;
    GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            open->descriptor, LargestDescriptorSize, &needed);
}

} // namespace

void RequestSteps(const std::string& smallPath)
{
    const char* path = smallPath.c_str();
    static char block[CountBlockSize];
    HANDLE opened = OpenAsRequest(path);
    DWORD type = FILE_TYPE_UNKNOWN;
    CheckOpenedFile(opened, &type);
    // This thread acts as the user throughout, as a worker does from one request to the next.
    // The open's context and the counter, as a worker has its own.
    static UserOpenSpace open = {};
    static DiskCounter counter;
    SessionUser& user = open.user;
    ActAsSessionUser(&user);

    Step steps[] = {
        {"path judgement (CheckPath)", StepKind::Part, [&] { CheckPath(path); }, {}, {}},
        {"the watch of the request and of its open", StepKind::Part, [&] {
             BeginWatchedRequest();
             BeginWatchedCall();
             EndWatchedCall();
         }, {}, {}},
        {"acting as the kept logon's user, as a worker does", StepKind::Part, [&] { ActAsSessionUser(&user); }, {}, {}},
        {"the token asked, set and reverted each time (replaced)", StepKind::Replaced, ActWithATokenAskedNow, {}, {}},
        {"open as the user, and close", StepKind::Part, [&] { CloseHandle(OpenAsRequest(path)); }, {}, {}},
        {"  the same open as the service, without the user", StepKind::Detail, nullptr, {}, {}, [&] {
             StopActingAsSessionUser(&user);
             double start = Now();
             CloseHandle(OpenAsRequest(path));
             double seconds = Now() - start;
             ActAsSessionUser(&user);
             return seconds;
         }},
        {"  the floor's open and close, as the user", StepKind::Detail, [&] {
             CloseHandle(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
         }, {}, {}},
        {"the handle's kind, device and name (CheckOpenedFile)", StepKind::Part, [&] {
             DWORD kind = FILE_TYPE_UNKNOWN;
             CheckOpenedFile(opened, &kind);
         }, {}, {}},
        {"  GetFileType, then the device and name (replaced)", StepKind::Replaced, [&] {
             DWORD kind = GetFileType(opened);
             CheckOpenedFile(opened, &kind);
         }, {}, {}},
        {"  the device query alone", StepKind::Detail, [&] { QueryDevice(opened); }, {}, {}},
        {"  the name query alone (FileNameInfo)", StepKind::Detail, [&] { QueryName(opened); }, {}, {}},
        {"access check, the same list let through before", StepKind::Part, [&] { SessionUserMayRead(&open, opened, type); }, {}, {}},
        {"  the descriptor's read alone", StepKind::Detail, [&] { QueryDescriptor(opened, &open); }, {}, {}},
        {"access check, AccessCheck every time (replaced)", StepKind::Replaced, [&] {
             open.allowed.size = 0;
             SessionUserMayRead(&open, opened, type);
         }, {}, {}},
        {"count of the open file, from its start", StepKind::Part, [&] {
             LARGE_INTEGER start = {};
             SetFilePointerEx(opened, start, nullptr, FILE_BEGIN);
             int64_t spaces = 0;
             CountDiskFile(&counter, nullptr, opened, &spaces);
         }, {}, {}},
        {"the whole (the file work on a worker)", StepKind::Whole, [&] {
             int64_t spaces = 0;
             Refusal refusal = NotRefused;
             FinishFileWork(StartFileWork(path), &spaces, &refusal);
         }, {}, {}},
        {"a handover to a waiting thread and back", StepKind::Replaced, HandOverAndBack, {}, {}},
        {"floor: a bare open, read and close", StepKind::Floor, [&] {
             HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
             DWORD got = 0;
             while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
             }
             CloseHandle(file);
         }, {}, {}},
    };
    handover.thread = CreateThread(nullptr, 64 << 10, TakeHandovers, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Idle: after a pause, as the round trips' idle requests come; busy: back to back.
    for (int b = 0; b < Blocks; ++b) {
        for (Step& step : steps) {
            for (DWORD pauseMs : {3, 0}) {
                for (int i = 0; i < Rounds / Blocks / 4; ++i) {
                    if (pauseMs)
                        Sleep(pauseMs);
                    double seconds = 0;
                    if (step.timed) {
                        seconds = step.timed();
                    } else {
                        double start = Now();
                        step.run();
                        seconds = Now() - start;
                    }
                    (pauseMs ? step.idle : step.busy).push_back(seconds * 1e6);
                }
            }
        }
    }
    StopActingAsSessionUser(&user);
    CloseHandle(opened);

    Say("\nA small-file request's own work, step by step, in-process, %d each idle (3 ms pause before each) and busy, "
        "microseconds (medians)\n", Rounds / 4);
    Say("%-50s %9s %9s\n", "step", "idle", "busy");
    double parts[2] = {}, whole[2] = {}, floor[2] = {};
    for (Step& step : steps) {
        double median[2] = {Median(&step.idle), Median(&step.busy)};
        Say("%-50s %9.1f %9.1f\n", step.what, median[0], median[1]);
        for (int i = 0; i < 2; ++i) {
            if (step.kind == StepKind::Part)
                parts[i] += median[i];
            else if (step.kind == StepKind::Whole)
                whole[i] = median[i];
            else if (step.kind == StepKind::Floor)
                floor[i] = median[i];
        }
    }
    Say("the steps of the whole add up to %.1f us idle, %.1f busy; what the request adds to the floor: %.1f us idle, "
        "%.1f busy\n", parts[0], parts[1], whole[0] - floor[0], whole[1] - floor[1]);
}
