// The request loop: waits for a client's signal, serves its request and signals the reply.
#include "request_loop.h"
#include "request_loop_testing.h"

#include "channel.h"
#include "log.h"
#include "protocol.h"
#include "request.h"
#include "request_texts.h"
#include "time_limits.h"
#include "worker_pool.h"

#include <cstdio>
#include <cstring>

namespace {

// The loop and StopServer run on different threads. The loop's state is under loopLock, and
// the loop touches the channel only inside it (EnterChannel), never across the file read of a
// request, which can block for ever (a named pipe that sends nothing). StopServer lets a request
// in hand finish for a while, so its client still gets the reply; the stop sequence then releases
// the objects, and from then on the loop finds the channel closed. A wait cannot be cut short by
// closing the handle it waits on, so the loop also waits on wakeEvent, which StopServer signals.
// A stop lets the request in hand finish for FinishRequestMs (time_limits.h).

SRWLOCK loopLock = SRWLOCK_INIT;
CONDITION_VARIABLE loopIdle = CONDITION_VARIABLE_INIT;
bool stopRequested = false;
bool loopWaiting = false;
bool loopServing = false;
HANDLE wakeEvent = nullptr;

enum TakeResult { RequestTaken, RequestUnreadable, LoopEnds };

// After a plain client's reply the Korvel clients are kept waiting (the idle event stays reset)
// until that client has taken the reply's signal and had time to read the reply (the PlainReply
// limits of time_limits.h): nothing tells the service that it has, and a Korvel client would
// write its request over it.

// The loop thread's own.
struct UnreadPlainReply {
    bool pending;
    bool taken;
    DWORD sentAt;
    DWORD takenAt;
};
UnreadPlainReply unreadPlainReply = {};

// Sets the idle event once the plain reply pending has been read, as far as the service can tell.
// Returns true while it is still given time.
bool GivingAPlainReplyTime()
{
    UnreadPlainReply& reply = unreadPlainReply;
    if (!reply.pending)
        return false;
    if (!EnterChannel()) {
        reply.pending = false;
        return false;
    }
    DWORD now = GetTickCount();
    if (!reply.taken && PlainReplyTaken()) {
        reply.taken = true;
        reply.takenAt = now;
    }
    if ((reply.taken && now - reply.takenAt >= PlainReplyReadMs) || now - reply.sentAt >= PlainReplyTakenWithinMs) {
        SetRequestInHand(nullptr);
        reply.pending = false;
    }
    LeaveChannel();
    return reply.pending;
}

// Consumes the request signal of signalled (the plain clients' request event or the Korvel
// clients' own) and copies the request out of the region into str, at most MessageSize bytes: the
// region is written by any client, which need not end its text with a NUL. *fits is false when
// the text had to be cut. Once a stop has begun, it only gives the signal back.
TakeResult TakeRequest(HANDLE signalled, char* str, bool* fits)
{
    AcquireSRWLockExclusive(&loopLock);
    bool stopping = stopRequested;
    ReleaseSRWLockExclusive(&loopLock);
    if (!EnterChannel())
        return LoopEnds;
    if (stopping) {
        // Not taken: its signal is kept for the next service, as a stop does for one in hand.
        SetEvent(signalled);
        LeaveChannel();
        return LoopEnds;
    }
    // A request event that someone else made may be manual-reset, and would stay signalled: the
    // loop would serve one signal for ever. Reset before the copy, so that a signal given after
    // it is kept for the next wait.
    if ((signalled == channel.sendEvent && channel.sendEventFound) ||
        (signalled == channel.korvelRequestEvent && channel.korvelRequestFound))
        ResetEvent(signalled);
    bool read = ReadRegion(str, MessageSize);
    SetRequestInHand(read ? signalled : nullptr);
    LeaveChannel();
    if (!read)
        return RequestUnreadable;
    *fits = memchr(str, '\0', MessageSize) != nullptr;
    str[MessageSize - 1] = '\0';
    return RequestTaken;
}

// Marks the request in hand, which StopServer lets finish for a while.
void SetServing(bool serving)
{
    AcquireSRWLockExclusive(&loopLock);
    loopServing = serving;
    WakeAllConditionVariable(&loopIdle);
    ReleaseSRWLockExclusive(&loopLock);
}

// Puts the reply over the request and tells the client, unless the channel has been released
// meanwhile. Returns false when it has.
bool SendReply(const char* reply)
{
    bool open = EnterChannel();
    if (open) {
        if (WriteRegion(reply, strlen(reply) + 1)) {
            WriteLog(SendReplyLine);
            if (SignalReply())
                unreadPlainReply = {true, false, GetTickCount(), 0};
        } else {
            SetRequestInHand(nullptr);
        }
        LeaveChannel();
    }
    SetServing(false);
    return open;
}

bool HasStandardOutput()
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}

// Waits for the next request. Returns the event that signalled it, or nullptr when the loop must
// end. *waited: no request was signalled yet when the loop came to wait, so it slept until one was.
HANDLE WaitForRequest(bool* waited)
{
    AcquireSRWLockExclusive(&loopLock);
    if (stopRequested) {
        ReleaseSRWLockExclusive(&loopLock);
        return nullptr;
    }
    // Logged under the lock, so a loop that a stop has ended writes no line of its own. The
    // channel is not released before a stop has seen the loop leave this wait.
    WriteLog(WaitClientLine);
    HANDLE handles[] = {wakeEvent, channel.sendEvent, channel.korvelRequestEvent};
    // Without the Korvel clients' event (its creation failed), the plain exchange goes on alone.
    DWORD count = channel.korvelRequestEvent ? 3 : 2;
    loopWaiting = true;
    ReleaseSRWLockExclusive(&loopLock);

    DWORD wait = WaitForMultipleObjects(count, handles, FALSE, 0);
    *waited = wait == WAIT_TIMEOUT;
    while (wait == WAIT_TIMEOUT && GivingAPlainReplyTime())
        wait = WaitForMultipleObjects(count, handles, FALSE, PlainReplyLookMs);
    if (wait == WAIT_TIMEOUT)
        wait = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    // A request taken now decides the idle event itself.
    unreadPlainReply.pending = false;

    AcquireSRWLockExclusive(&loopLock);
    loopWaiting = false;
    // A request taken is in hand from here on: the stop lets it finish.
    bool request = wait > WAIT_OBJECT_0 && wait < WAIT_OBJECT_0 + count;
    // A request that a stop came before is given its signal back for the next service: its client
    // still waits. The objects are still open: the stop waits for the loop to leave this wait.
    if (request && stopRequested)
        SetEvent(handles[wait - WAIT_OBJECT_0]);
    loopServing = request && !stopRequested;
    HANDLE signalled = loopServing ? handles[wait - WAIT_OBJECT_0] : nullptr;
    WakeAllConditionVariable(&loopIdle);
    ReleaseSRWLockExclusive(&loopLock);
    return signalled;
}

} // namespace

int32_t RunServer()
{
    // The only object the loop owns; created before the first wait and closed on return.
    AcquireSRWLockExclusive(&loopLock);
    wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ReleaseSRWLockExclusive(&loopLock);

    WriteLog("Mapped and shared file, event sync, server process\n");
    WriteLog("Server Ready!");
    unreadPlainReply = {};
    if (EnterChannel()) {
        SetRequestInHand(nullptr); // found left in hand by a service before this one
        LeaveChannel();
    }
    for (;;) {
        char str[MessageSize];
        bool fits = false;
        bool waited = false;
        HANDLE signalled = WaitForRequest(&waited);
        if (!signalled)
            break;
        TakeResult taken = TakeRequest(signalled, str, &fits);
        if (taken != RequestTaken)
            SetServing(false);
        if (taken == LoopEnds)
            break;
        if (taken == RequestUnreadable)
            continue; // nothing to answer, and no reply can be written

        // A request that was already waiting (requests back to back) has its file work start now
        // and go on while it is logged: the threads are awake, and the two overlap. After a wait,
        // the two side by side are slower than one after the other (measured under Wine: each
        // waits on the other's wake-ups), so the work starts once the first lines are written.
        Worker* started = fits && !waited ? StartFileWork(str) : nullptr;
        // A service has no standard output: the echo would only cost a failed write per request.
        if (HasStandardOutput())
            puts(str);
        WriteLog(GetDataLine);
        LogRequestPath(str);
        char reply[MessageSize];
        if (fits)
            ServeRequest(str, started, reply);
        else
            RefuseOverlongRequest(str, reply); // never opened under a cut-down name
        if (!SendReply(reply))
            break;
    }

    AcquireSRWLockExclusive(&loopLock);
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
    ReleaseSRWLockExclusive(&loopLock);
    return 0;
}

void StopServer()
{
    AcquireSRWLockExclusive(&loopLock);
    stopRequested = true;
    if (wakeEvent)
        SetEvent(wakeEvent);
    // The wake event ends the loop's wait at once; the objects it waits on go only after that.
    while (loopWaiting)
        SleepConditionVariableSRW(&loopIdle, &loopLock, INFINITE, 0);
    for (DWORD start = GetTickCount(); loopServing;) {
        DWORD waited = GetTickCount() - start;
        if (waited >= FinishRequestMs)
            break;
        SleepConditionVariableSRW(&loopIdle, &loopLock, FinishRequestMs - waited, 0);
    }
    ReleaseSRWLockExclusive(&loopLock);
}

bool ServerStopRequested()
{
    AcquireSRWLockExclusive(&loopLock);
    bool requested = stopRequested;
    ReleaseSRWLockExclusive(&loopLock);
    return requested;
}

void ResetRequestLoopForTesting()
{
    AcquireSRWLockExclusive(&loopLock);
    stopRequested = false;
    ReleaseSRWLockExclusive(&loopLock);
}
