#include "request_loop.h"

#include "channel.h"
#include "log.h"
#include "protocol.h"
#include "request.h"

#include <cstdio>
#include <cstring>

namespace {

// The loop and ShutdownServer run on different threads. The loop touches the channel only while
// it holds channelLock, and never across the file read of a request, which can block for ever
// (a named pipe that sends nothing). ShutdownServer lets a request in hand finish for a while, so
// its client still gets the reply, then releases the objects under the lock; from then on the
// loop leaves them alone. A wait cannot be cut short by closing the handle it waits on, so the
// loop also waits on wakeEvent, which ShutdownServer signals.
constexpr DWORD FinishRequestMs = 2000;

SRWLOCK channelLock = SRWLOCK_INIT;
CONDITION_VARIABLE loopIdle = CONDITION_VARIABLE_INIT;
bool shutdownRequested = false;
bool channelReleased = false;
bool loopWaiting = false;
bool loopServing = false;
HANDLE wakeEvent = nullptr;

enum TakeResult { RequestTaken, RequestUnreadable, LoopEnds };

// Consumes the request signal and copies the request out of the region into str, at most
// MessageSize bytes: the region is written by any client, which need not end its text with a NUL.
// *fits is false when the text had to be cut. Touches nothing once a shutdown has begun.
TakeResult TakeRequest(char* str, bool* fits)
{
    AcquireSRWLockExclusive(&channelLock);
    if (shutdownRequested) {
        ReleaseSRWLockExclusive(&channelLock);
        return LoopEnds;
    }
    // A request event that someone else made may be manual-reset, and would stay signalled: the
    // loop would serve one signal for ever. Reset before the copy, so that a signal given after
    // it is kept for the next wait.
    if (channel.sendEventFound)
        ResetEvent(channel.sendEvent);
    TakeResult taken = RequestUnreadable;
    if (ReadRegion(str, MessageSize)) {
        *fits = memchr(str, '\0', MessageSize) != nullptr;
        str[MessageSize - 1] = '\0';
        loopServing = true;
        taken = RequestTaken;
    }
    ReleaseSRWLockExclusive(&channelLock);
    return taken;
}

// Puts the reply over the request and tells the client, unless the channel has been released
// meanwhile. Returns false when it has.
bool SendReply(const char* reply)
{
    AcquireSRWLockExclusive(&channelLock);
    bool open = !channelReleased;
    if (open && WriteRegion(reply, strlen(reply) + 1)) {
        WriteLog("Send responce!");
        SetEvent(channel.recvEvent);
    }
    loopServing = false;
    WakeAllConditionVariable(&loopIdle);
    ReleaseSRWLockExclusive(&channelLock);
    return open;
}

bool HasStandardOutput()
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}

// Waits for the next request. Returns false when the loop must end.
bool WaitForRequest()
{
    AcquireSRWLockExclusive(&channelLock);
    if (shutdownRequested) {
        ReleaseSRWLockExclusive(&channelLock);
        return false;
    }
    // Logged under the lock, so a loop that a stop has ended writes no line of its own.
    WriteLog("WaitClient...");
    HANDLE handles[] = {wakeEvent, channel.sendEvent};
    loopWaiting = true;
    ReleaseSRWLockExclusive(&channelLock);

    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);

    AcquireSRWLockExclusive(&channelLock);
    loopWaiting = false;
    WakeAllConditionVariable(&loopIdle);
    ReleaseSRWLockExclusive(&channelLock);
    return wait == WAIT_OBJECT_0 + 1;
}

} // namespace

int32_t RunServer()
{
    // The only object the loop owns; created before the first wait and closed on return.
    AcquireSRWLockExclusive(&channelLock);
    wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ReleaseSRWLockExclusive(&channelLock);

    WriteLog("Mapped and shared file, event sync, server process\n");
    WriteLog("Server Ready!");
    for (;;) {
        char str[MessageSize];
        bool fits = false;
        if (!WaitForRequest())
            break;
        TakeResult taken = TakeRequest(str, &fits);
        if (taken == LoopEnds)
            break;
        if (taken == RequestUnreadable)
            continue; // nothing to answer, and no reply can be written

        // A service has no standard output: the echo would only cost a failed write per request.
        if (HasStandardOutput())
            puts(str);
        WriteLog("Get data!");
        LogRequestPath(str);
        char reply[MessageSize];
        if (fits)
            ServeRequest(str, reply);
        else
            RefuseOverlongRequest(str, reply); // never opened under a cut-down name
        if (!SendReply(reply))
            break;
    }

    AcquireSRWLockExclusive(&channelLock);
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
    ReleaseSRWLockExclusive(&channelLock);
    return 0;
}

void BeginServerShutdown()
{
    AcquireSRWLockExclusive(&channelLock);
    shutdownRequested = true;
    if (wakeEvent)
        SetEvent(wakeEvent);
    // The wake event ends the loop's wait at once; the objects it waits on go only after that.
    while (loopWaiting)
        SleepConditionVariableSRW(&loopIdle, &channelLock, INFINITE, 0);
    for (DWORD start = GetTickCount(); loopServing;) {
        DWORD waited = GetTickCount() - start;
        if (waited >= FinishRequestMs)
            break;
        SleepConditionVariableSRW(&loopIdle, &channelLock, FinishRequestMs - waited, 0);
    }
    ReleaseSRWLockExclusive(&channelLock);
}

void ShutdownServer()
{
    BeginServerShutdown();
    AcquireSRWLockExclusive(&channelLock);
    CloseKernelObjects();
    channelReleased = true;
    ReleaseSRWLockExclusive(&channelLock);
}

bool ServerShutdownRequested()
{
    AcquireSRWLockExclusive(&channelLock);
    bool requested = shutdownRequested;
    ReleaseSRWLockExclusive(&channelLock);
    return requested;
}
