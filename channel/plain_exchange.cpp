// The plain exchange's rules: a client writes its path at offset 0 of the region, signals the
// request event and waits for the reply event, and that is all it does. Nothing in it says whose
// a signal is, so the service keeps two rules that the exchange itself cannot:
// - A reply's signal is given only while no other plain request is signalled: once one is, the
//   client now waiting may not be this reply's.
// - A reply's signal that nobody took at once (its client was not yet waiting, or has gone) is
//   untaken. While it is, the loop does not wait on the request event: the guard's one wait takes
//   a plain request's signal and the untaken one together, at the moment the request is signalled
//   and before its client, which waits only after it signals, can take the reply for its own.
//   The reply's own client takes it whenever it comes to wait; the loop looks every
//   UntakenReplyLookMs whether it has, and a signal still there UntakenReplyResetMs after it was
//   given is taken back.
#include "channel.h"
#include "channel_exchanges.h"
#include "channel_testing.h"

#include "log.h"
#include "protocol.h"
#include "time_limits.h"

#include <cstring>

namespace {

// Set when the release begins: the guard then ends, or does not begin.
bool guardEnding = false;

// Takes back an untaken reply's signal UntakenReplyResetMs after it was given, whatever the loop
// does, on a timer of the thread pool.
PTP_TIMER untakenReplyTimer = nullptr;

void CALLBACK TakeBackUntakenReply(PTP_CALLBACK_INSTANCE, void*, PTP_TIMER)
{
    ChannelEntry inside;
    if (!inside.entered || !channel.replyUntaken ||
        GetTickCount() - channel.replyUntakenSince + StaleCallbackSlackMs < UntakenReplyResetMs)
        return;
    // A wait that does not block takes the signal, if it is still there, and nobody else can.
    if (WaitForSingleObject(channel.recvEvent, 0) == WAIT_OBJECT_0)
        WriteLog(UntakenReplyResetLine);
    channel.replyUntaken = false;
}

void CALLBACK WakeGuard(ULONG_PTR) {}

// Copies of the three handles the guard uses, its own: a guard that the release has not waited
// out never touches a handle that the release closed, whose value a later object may take.
bool DuplicateGuardHandles(HANDLE* events, HANDLE* handOver)
{
    HANDLE self = GetCurrentProcess();
    const HANDLE from[3] = {channel.sendEvent, channel.recvEvent, channel.guardHandOver};
    HANDLE* to[3] = {&events[0], &events[1], handOver};
    for (int i = 0; i < 3; ++i) {
        if (!DuplicateHandle(self, from[i], self, to[i], 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
    }
    return true;
}


} // namespace

void StartPlainExchange()
{
    channel.replyUntaken = false;
    guardEnding = false;
    untakenReplyTimer = CreateThreadpoolTimer(TakeBackUntakenReply, nullptr, nullptr);
    if (!untakenReplyTimer)
        LogChannelFailure("CreateThreadpoolTimer", GetLastError(), 0);
    channel.guardHandOver = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!channel.guardHandOver)
        LogChannelFailure("CreateEvent", GetLastError(), 0);
}

void StopTakingBackReplies()
{
    // Taken under the lock, so that no reply sets it again; cancelled outside it, since its
    // callback enters the channel and this waits for the callback to end.
    PTP_TIMER timer = nullptr;
    {
        ChannelEntry inside;
        timer = untakenReplyTimer;
        untakenReplyTimer = nullptr;
    }
    if (timer) {
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        CloseThreadpoolTimer(timer);
    }
}

void EndPlainExchange()
{
    StopTakingBackReplies();
    HANDLE guard = nullptr;
    {
        ChannelEntry inside;
        guardEnding = true;
        guard = channel.guardThread;
        channel.guardThread = nullptr;
    }
    if (guard) {
        // Its wait is alertable: the call queued to it ends the wait, and it sees guardEnding.
        QueueUserAPC(WakeGuard, guard, 0);
        WaitForSingleObject(guard, GuardEndMs);
        CloseHandle(guard);
    }
}

void ReleasePlainExchange()
{
    // A client that comes to the next service must not find this one's reply waiting for it.
    if (channel.recvEvent)
        WaitForSingleObject(channel.recvEvent, 0);
    if (!channel.guardHandOver)
        return;
    // A request the guard took just before it ended, which the loop never came to: its signal is
    // given back, as the stop gives back the signal of a request in hand.
    if (WaitForSingleObject(channel.guardHandOver, 0) == WAIT_OBJECT_0)
        SetEvent(channel.sendEvent);
    CloseHandle(channel.guardHandOver);
}

DWORD WINAPI GuardUntakenPlainReplies(void*)
{
    HANDLE events[2] = {};
    HANDLE handOver = nullptr;
    bool started = false;
    {
        ChannelEntry inside;
        started = inside.entered && !guardEnding && channel.guardHandOver && DuplicateGuardHandles(events, &handOver) &&
                  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &channel.guardThread,
                                  SYNCHRONIZE | THREAD_SET_CONTEXT, FALSE, 0);
    }
    for (bool guarding = started; guarding;) {
        // Ends only when both are signalled, and then takes both signals in one step.
        DWORD wait = WaitForMultipleObjectsEx(2, events, TRUE, INFINITE, TRUE);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_OBJECT_0 + 1) {
            SetEvent(handOver);
        } else if (wait == WAIT_IO_COMPLETION) {
            ChannelEntry inside;
            guarding = inside.entered && !guardEnding;
        } else {
            // Untaken replies then wait for their client or their take-back, and plain requests
            // with them.
            LogChannelFailure("WaitForMultipleObjectsEx", GetLastError(), 0);
            guarding = false;
        }
    }
    const HANDLE owned[3] = {events[0], events[1], handOver};
    for (int i = 0; i < 3; ++i) {
        if (owned[i])
            CloseHandle(owned[i]);
    }
    return 0;
}

void TakePlainRequestSignal()
{
    // The request event first: a manual-reset one that someone else made (found) stays signalled,
    // and the guard would take it again, with the next untaken reply.
    if (channel.sendEventFound)
        ResetEvent(channel.sendEvent);
    if (channel.guardHandOver)
        ResetEvent(channel.guardHandOver);
}

int PlainRequestEvents(HANDLE* events, DWORD* lookAgainMs)
{
    // Read without taking it: the signal is gone once its client, the guard or the take-back took it.
    if (channel.replyUntaken && !EventSignalled(channel.recvEvent))
        channel.replyUntaken = false;
    int count = 0;
    if (!channel.replyUntaken)
        events[count++] = channel.sendEvent;
    if (channel.guardHandOver)
        events[count++] = channel.guardHandOver;
    *lookAgainMs = channel.replyUntaken ? UntakenReplyLookMs : INFINITE;
    return count;
}

RequestRead ReadPlainRequest(char* str)
{
    return CopyFromRegion(channel.mappingFound, channel.view, str, MessageSize) ? RequestWhole
                                                                                : RequestUnreadable;
}

void SignalPlainReply()
{
    SetEvent(channel.recvEvent);
    // Read right after the signal, without taking it: a client that was waiting took it in the
    // same step, and an auto-reset event that nobody waited on stays signalled.
    if (!EventSignalled(channel.recvEvent))
        return;
    channel.replyUntaken = true;
    channel.replyUntakenSince = GetTickCount();
    if (untakenReplyTimer) {
        ULARGE_INTEGER due;
        due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(UntakenReplyResetMs) * 10000); // relative, 100 ns
        FILETIME dueTime = {due.LowPart, due.HighPart};
        SetThreadpoolTimer(untakenReplyTimer, &dueTime, 0, 0);
    }
}

bool SendPlainReply(const char* reply)
{
    // Read without taking it: a plain request signalled while this one was served. Its client
    // does not wait for this reply (a client sends again only once it has its reply), and if this
    // one's client has gone, the one that waits now would take this reply for its own. The region
    // keeps the new request, which the loop's next wait takes.
    if (EventSignalled(channel.sendEvent)) {
        WriteLog(ReplyWithheldLine);
        return false;
    }
    bool written = CopyToRegion(channel.mappingFound, channel.view, reply, strlen(reply) + 1);
    if (!written)
        LogChannelFailure("WriteProcessMemory", GetLastError(), 0);
    SignalPlainReply();
    return written;
}
