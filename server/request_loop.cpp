// The request loop: waits for a client's signal, serves its request and signals the reply.
#include "request_loop.h"
#include "request_loop_testing.h"

#include "channel.h"
#include "log.h"
#include "protocol.h"
#include "request.h"
#include "request_texts.h"
#include "threads/thread_start.h"
#include "time_limits.h"
#include "workers/worker_pool.h"
#include "workers/worker_pool_testing.h"

#include <cstdio>
#include <cstring>

namespace {

// The loop and StopServer run on different threads. The loop's state is under loop.lock, and
// the loop touches the channel only inside it (a ChannelEntry), never across the file read of a
// request, which can block for ever (a named pipe that sends nothing). StopServer lets a request
// in hand finish for a while, so its client still gets the reply; the stop sequence then releases
// the objects, and from then on the loop finds the channel closed. A wait cannot be cut short by
// closing the handle it waits on, so the loop also waits on loop.wakeEvent, which StopServer
// signals. A stop lets the request in hand finish for FinishRequestMs (time_limits.h), then gives
// it up: its file work is stopped, and it gets neither a line nor a reply.

struct RequestLoop {
    SRWLOCK lock;
    CONDITION_VARIABLE idle; // woken when the loop stops waiting or serving
    bool stopRequested;
    bool waiting;            // in its wait for a signal
    bool serving;            // a request in hand
    bool abandoned;          // the stop gave up waiting for the request in hand: it gets no reply
    HANDLE wakeEvent;
    bool lastSignalledKorvel; // the loop thread's own: the kind of request it took last
};

RequestLoop loop = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, false, false, false, false, nullptr, false};

// The guard's frames are a wait and the call that ends it: a reservation of the least size.
// Deepest measured: 1,472 bytes on x86_64 and 1,564 on i686 (request.stalled_read).
constexpr SIZE_T GuardStackReservation = 64 << 10;

void LogFailedThreadStart()
{
    // Without the guard, a plain request that comes while a reply is untaken waits until that
    // reply is taken or taken back.
    char line[MessageSize];
    // A fixed text and one number: it always fits.
    (void)snprintf(line, sizeof line, "CreateThread: Error %ld\n", static_cast<long>(GetLastError()));
    WriteLog(line);
}

enum TakeResult { RequestTaken, NoRequest, LoopEnds };

// Copies the request in hand, whose signal the loop's wait took, out of its region into str, at
// most MessageSize bytes: the region is written by any client, which need not end its text with a
// NUL. *fits is false when the text had to be cut. Once a stop has begun, the loop ends, and the
// stop gives the signal back.
TakeResult TakeRequest(char* str, bool* fits)
{
    AcquireSRWLockExclusive(&loop.lock);
    bool stopping = loop.stopRequested;
    ReleaseSRWLockExclusive(&loop.lock);
    RequestRead read = NoNewRequest;
    {
        ChannelEntry inside;
        if (!inside.entered || stopping)
            return LoopEnds;
        read = ReadRequestInHand(str);
    }
    if (read != RequestWhole)
        return NoRequest;
    *fits = memchr(str, '\0', MessageSize) != nullptr;
    str[MessageSize - 1] = '\0';
    return RequestTaken;
}

// Marks the request in hand, which StopServer lets finish for a while.
void SetServing(bool serving)
{
    AcquireSRWLockExclusive(&loop.lock);
    loop.serving = serving;
    WakeAllConditionVariable(&loop.idle);
    ReleaseSRWLockExclusive(&loop.lock);
}

// Puts the reply where the request in hand's client reads it and tells the client, unless the
// stop has given the request up or the channel has been released meanwhile. Returns false then:
// the loop ends.
bool SendReply(const char* reply)
{
    AcquireSRWLockExclusive(&loop.lock);
    bool abandoned = loop.abandoned;
    ReleaseSRWLockExclusive(&loop.lock);
    if (abandoned) {
        SetServing(false);
        return false; // the stop gives the request's signal back as it releases the channel
    }
    bool open = false;
    {
        ChannelEntry inside;
        open = inside.entered;
        if (open && SendReplyToRequestInHand(reply))
            WriteLog(SendReplyLine);
    }
    SetServing(false);
    return open;
}

bool HasStandardOutput()
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}

// Waits for the next request, and takes it in hand. Returns false when the loop must end.
// *waited: no request was signalled yet when the loop came to wait, so it slept until one was.
bool WaitForRequest(bool* waited)
{
    AcquireSRWLockExclusive(&loop.lock);
    if (loop.stopRequested) {
        ReleaseSRWLockExclusive(&loop.lock);
        return false;
    }
    // Logged under the lock, so a loop that a stop has ended writes no line of its own. The
    // channel is not released before a stop has seen the loop leave this wait.
    WriteLog(WaitClientLine);
    loop.waiting = true;
    ReleaseSRWLockExclusive(&loop.lock);

    // The channel says what to wait on, and for how long before it asks again: while a plain
    // reply is untaken, it looks whether its client has taken it. The first wait does not block.
    HANDLE handles[1 + MaxRequestEvents] = {loop.wakeEvent};
    DWORD count = 1;
    DWORD wait = WAIT_TIMEOUT;
    for (DWORD waitMs = 0; wait == WAIT_TIMEOUT;) {
        DWORD lookAgainMs = INFINITE;
        {
            ChannelEntry inside;
            // A wait ends on the first signalled handle of its list: the kind served last goes
            // after the other, so that clients of one kind asking back to back never hold off the
            // other's.
            count = inside.entered ? 1 + RequestEvents(!loop.lastSignalledKorvel, handles + 1, &lookAgainMs) : 1;
        }
        wait = WaitForMultipleObjects(count, handles, FALSE, waitMs);
        if (waitMs == 0)
            *waited = wait == WAIT_TIMEOUT;
        waitMs = lookAgainMs;
    }
    // The signal taken is in hand from here on, before anything else: a stop gives it back
    // whatever this thread does next. The objects are still open: the stop waits for the loop to
    // leave this wait.
    bool request = wait > WAIT_OBJECT_0 && wait < WAIT_OBJECT_0 + count;
    if (request) {
        ChannelEntry inside;
        if (inside.entered) {
            loop.lastSignalledKorvel = IsKorvelRequestEvent(handles[wait - WAIT_OBJECT_0]);
            TakeRequestSignal(handles[wait - WAIT_OBJECT_0]);
        }
    }

    AcquireSRWLockExclusive(&loop.lock);
    loop.waiting = false;
    // A request taken is served from here on: the stop lets it finish.
    loop.serving = request && !loop.stopRequested;
    bool serving = loop.serving;
    WakeAllConditionVariable(&loop.idle);
    ReleaseSRWLockExclusive(&loop.lock);
    return serving;
}

} // namespace

int32_t RunServer()
{
    // The only object the loop owns; created before the first wait and closed on return.
    AcquireSRWLockExclusive(&loop.lock);
    loop.wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ReleaseSRWLockExclusive(&loop.lock);

    // The guard of untaken plain replies ends with the channel's release (CloseKernelObjects).
    HANDLE guard = StartThreadWithStack("plain reply guard", GuardUntakenPlainReplies, nullptr, GuardStackReservation);
    if (guard)
        CloseHandle(guard);
    else
        LogFailedThreadStart();

    WriteLog("Mapped and shared file, event sync, server process\n");
    WriteLog("Server Ready!");
    for (;;) {
        char str[MessageSize];
        bool fits = false;
        bool waited = false;
        if (!WaitForRequest(&waited))
            break;
        TakeResult taken = TakeRequest(str, &fits);
        if (taken != RequestTaken)
            SetServing(false);
        if (taken == LoopEnds)
            break;
        if (taken == NoRequest)
            continue; // nothing to answer: a request not yet whole, or a region that cannot be read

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

    AcquireSRWLockExclusive(&loop.lock);
    CloseHandle(loop.wakeEvent);
    loop.wakeEvent = nullptr;
    ReleaseSRWLockExclusive(&loop.lock);
    return 0;
}

void StopServer()
{
    StopTakingBackReplies();
    AcquireSRWLockExclusive(&loop.lock);
    loop.stopRequested = true;
    if (loop.wakeEvent)
        SetEvent(loop.wakeEvent);
    // The wake event ends the loop's wait at once; the objects it waits on go only after that.
    while (loop.waiting)
        SleepConditionVariableSRW(&loop.idle, &loop.lock, INFINITE, 0);
    for (DWORD start = GetTickCount(); loop.serving;) {
        DWORD waited = GetTickCount() - start;
        if (waited >= FinishRequestMs)
            break;
        SleepConditionVariableSRW(&loop.idle, &loop.lock, FinishRequestMs - waited, 0);
    }
    bool abandoned = loop.serving;
    loop.abandoned = abandoned;
    ReleaseSRWLockExclusive(&loop.lock);
    // A request still in hand loses its reply: its count ends at its next block, rather than read
    // on for nobody (a 2 TiB file for a minute) while the service stops.
    if (abandoned)
        StopFileWork();
}

bool ServerStopRequested()
{
    AcquireSRWLockExclusive(&loop.lock);
    bool requested = loop.stopRequested;
    ReleaseSRWLockExclusive(&loop.lock);
    return requested;
}

void ResetRequestLoopForTesting()
{
    AcquireSRWLockExclusive(&loop.lock);
    loop.stopRequested = false;
    loop.abandoned = false;
    ReleaseSRWLockExclusive(&loop.lock);
    ResumeFileWorkForTesting();
}
