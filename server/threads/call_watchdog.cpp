// The watchdog that cancels a request's open or read once it brings nothing for too long.
#include "threads/call_watchdog.h"
#include "threads/thread_start.h"

namespace {

// One watchdog for the process, started with the first request and kept, so that a request pays
// no thread start. It cancels only while holding the lock with a call marked as under way, so it
// never cancels any other I/O of the thread it watches. The condition variable stays inside the
// process: marking a call costs no kernel round trip.
struct RequestWatch {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE watchdog;
    HANDLE requestThread; // the thread whose calls are watched, for CancelSynchronousIo
    DWORD requestThreadId;
    bool inCall;          // a watched call is under way since callStart
    bool timing;          // the watchdog sleeps until a time, not until it is woken
    DWORD callStart;
    DWORD requestStart;
};

RequestWatch requestWatch = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, nullptr, 0, false, false, 0, 0};

// Time left to the call in hand, by whichever limit comes first.
DWORD CallTimeLeft(const RequestWatch& watch, DWORD now)
{
    DWORD idle = now - watch.callStart;
    DWORD total = now - watch.requestStart;
    if (idle >= WatchedCallIdleLimitMs || total >= WatchedRequestLimitMs)
        return 0;
    DWORD idleLeft = WatchedCallIdleLimitMs - idle;
    DWORD totalLeft = WatchedRequestLimitMs - total;
    return idleLeft < totalLeft ? idleLeft : totalLeft;
}

DWORD WINAPI WatchRequests(void*)
{
    RequestWatch& watch = requestWatch;
    AcquireSRWLockExclusive(&watch.lock);
    for (;;) {
        DWORD wait = INFINITE;
        if (watch.inCall) {
            wait = CallTimeLeft(watch, GetTickCount());
            if (wait == 0) {
                // The call may not have reached the system yet, and then nothing is cancelled:
                // try again shortly, for as long as it is under way.
                CancelSynchronousIo(watch.requestThread);
                wait = 10;
            }
        }
        watch.timing = wait != INFINITE;
        SleepConditionVariableSRW(&watch.changed, &watch.lock, wait, 0);
    }
}

} // namespace

bool BeginWatchedRequest()
{
    RequestWatch& watch = requestWatch;
    AcquireSRWLockExclusive(&watch.lock);
    // The thread whose calls are watched is the worker of the request in hand; a handle of it is
    // made when the worker changes, not for each request.
    if (watch.requestThreadId != GetCurrentThreadId()) {
        if (watch.requestThread)
            CloseHandle(watch.requestThread);
        watch.requestThread = nullptr;
        watch.requestThreadId = 0;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &watch.requestThread, 0,
                            FALSE, DUPLICATE_SAME_ACCESS))
            watch.requestThreadId = GetCurrentThreadId();
    }
    if (!watch.watchdog)
        // 64 KiB of stack: the watchdog only waits and cancels. Deepest measured
        // (stack_depth_test, a read cancelled): 1,088 bytes on x86_64, 1,644 on i686.
        watch.watchdog = StartThreadWithStack("call watchdog", WatchRequests, nullptr, 64 << 10);
    bool watched = watch.requestThread && watch.watchdog;
    watch.requestStart = GetTickCount();
    watch.inCall = false;
    ReleaseSRWLockExclusive(&watch.lock);
    return watched;
}

bool BeginWatchedCall()
{
    RequestWatch& watch = requestWatch;
    AcquireSRWLockExclusive(&watch.lock);
    DWORD now = GetTickCount();
    // A worker left behind (worker_pool.h) whose call returned at last no longer has the watch: the
    // request in hand's calls do.
    bool inTime = now - watch.requestStart < WatchedRequestLimitMs && watch.requestThreadId == GetCurrentThreadId();
    watch.inCall = inTime;
    watch.callStart = now;
    // A watchdog that sleeps until an earlier call's limit wakes before this one's, and looks again
    // then: only one that waits without a limit must be woken.
    bool wake = inTime && !watch.timing;
    ReleaseSRWLockExclusive(&watch.lock);
    if (wake)
        WakeConditionVariable(&watch.changed);
    return inTime;
}

void EndWatchedCall()
{
    AcquireSRWLockExclusive(&requestWatch.lock);
    if (requestWatch.requestThreadId == GetCurrentThreadId())
        requestWatch.inCall = false;
    ReleaseSRWLockExclusive(&requestWatch.lock);
}
