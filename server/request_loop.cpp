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
// (a named pipe that sends nothing). ShutdownServer takes the lock, so the objects are released
// only while the loop is either waiting or serving, never while it reads or writes the region.
// A wait cannot be cut short by closing the handle it waits on, so the loop also waits on
// wakeEvent, which ShutdownServer signals.
SRWLOCK channelLock = SRWLOCK_INIT;
CONDITION_VARIABLE waitEnded = CONDITION_VARIABLE_INIT;
bool shutdownRequested = false;
bool loopWaiting = false;
HANDLE wakeEvent = nullptr;

// Copies the request out of the region into str, at most MessageSize bytes: the region is written
// by any client, which need not end its text with a NUL. *fits is false when the text had to be
// cut. Returns false, touching nothing, once a shutdown has begun.
bool TakeRequest(char* str, bool* fits)
{
    AcquireSRWLockExclusive(&channelLock);
    bool open = !shutdownRequested;
    if (open) {
        memcpy(str, channel.view, MessageSize);
        *fits = memchr(str, '\0', MessageSize) != nullptr;
        str[MessageSize - 1] = '\0';
    }
    ReleaseSRWLockExclusive(&channelLock);
    return open;
}

// Puts the reply over the request and tells the client. Returns false once a shutdown has begun.
bool SendReply(const char* reply)
{
    AcquireSRWLockExclusive(&channelLock);
    bool open = !shutdownRequested;
    if (open) {
        memcpy(channel.view, reply, strlen(reply) + 1);
        WriteLog("Send responce!");
        SetEvent(channel.recvEvent);
    }
    ReleaseSRWLockExclusive(&channelLock);
    return open;
}

// Waits for the next request. Returns false when the loop must end.
bool WaitForRequest()
{
    AcquireSRWLockExclusive(&channelLock);
    if (shutdownRequested) {
        ReleaseSRWLockExclusive(&channelLock);
        return false;
    }
    HANDLE handles[] = {wakeEvent, channel.sendEvent};
    loopWaiting = true;
    ReleaseSRWLockExclusive(&channelLock);

    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);

    AcquireSRWLockExclusive(&channelLock);
    loopWaiting = false;
    WakeAllConditionVariable(&waitEnded);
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
        WriteLog("WaitClient...");
        char str[MessageSize];
        bool fits = false;
        if (!WaitForRequest() || !TakeRequest(str, &fits))
            break;

        puts(str);
        WriteLog("Get data!");
        WriteLog(str);
        char reply[MessageSize];
        if (fits) {
            ServeRequest(str, reply);
        } else {
            // Too long for the path buffer: refused, never opened under a cut-down name.
            FormatCantOpenReply(str, reply);
            WriteLog(reply);
        }
        if (!SendReply(reply))
            break;
    }

    AcquireSRWLockExclusive(&channelLock);
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
    ReleaseSRWLockExclusive(&channelLock);
    return 0;
}

void ShutdownServer()
{
    AcquireSRWLockExclusive(&channelLock);
    shutdownRequested = true;
    if (wakeEvent)
        SetEvent(wakeEvent);
    // The wake event ends the loop's wait at once; the objects it waits on go only after that.
    while (loopWaiting)
        SleepConditionVariableSRW(&waitEnded, &channelLock, INFINITE, 0);
    CloseKernelObjects();
    ReleaseSRWLockExclusive(&channelLock);
}

bool ServerShutdownRequested()
{
    AcquireSRWLockExclusive(&channelLock);
    bool requested = shutdownRequested;
    ReleaseSRWLockExclusive(&channelLock);
    return requested;
}
