// Pipes and devices: read through the C runtime's text mode, each read under a time limit.
#include "stream_count.h"

#include <fcntl.h>
#include <io.h>

namespace {

// A read of a pipe or device that brings nothing for this long ends the request: a server that
// never sends must not keep the service from everyone else.
constexpr DWORD StreamReadLimitMs = 5000;

// The stream count reads on the service thread; a watchdog thread cancels a read that has brought
// nothing within the limit. It cancels only while holding the lock with a read marked as under way,
// so it can never cancel any other I/O of the service thread.
struct StreamWatch {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE reader;     // the service thread, for CancelSynchronousIo
    bool reading;      // a read is under way since readStart
    bool finished;     // the count is over: the watchdog ends
    bool timedOut;
    DWORD readStart;
};

StreamWatch streamWatch = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, false, false, false, 0};

DWORD WINAPI WatchStreamReads(void*)
{
    StreamWatch& watch = streamWatch;
    AcquireSRWLockExclusive(&watch.lock);
    while (!watch.finished) {
        DWORD wait = INFINITE;
        if (watch.reading) {
            DWORD elapsed = GetTickCount() - watch.readStart;
            if (elapsed >= StreamReadLimitMs) {
                // The read may not have reached the system yet, and then nothing is cancelled:
                // try again shortly, for as long as it is under way.
                watch.timedOut = true;
                CancelSynchronousIo(watch.reader);
                wait = 10;
            } else {
                wait = StreamReadLimitMs - elapsed;
            }
        }
        SleepConditionVariableSRW(&watch.changed, &watch.lock, wait, 0);
    }
    ReleaseSRWLockExclusive(&watch.lock);
    return 0;
}

// Marks a read as begun or ended. Returns false, when beginning, once the limit has been hit.
bool MarkStreamRead(bool begin)
{
    AcquireSRWLockExclusive(&streamWatch.lock);
    bool go = !streamWatch.timedOut;
    streamWatch.reading = begin && go;
    streamWatch.readStart = GetTickCount();
    WakeAllConditionVariable(&streamWatch.changed);
    ReleaseSRWLockExclusive(&streamWatch.lock);
    return go;
}

// Counts a text-mode stream read through fd, each read under the watchdog's limit.
CountResult CountWatchedStream(int fd, int64_t* spaces)
{
    HANDLE watchdog = nullptr;
    streamWatch.reading = streamWatch.finished = streamWatch.timedOut = false;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &streamWatch.reader,
                        0, FALSE, DUPLICATE_SAME_ACCESS)) {
        watchdog = CreateThread(nullptr, 64 << 10, WatchStreamReads, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!watchdog)
            CloseHandle(streamWatch.reader);
    }
    if (!watchdog)
        return CountReadError; // without the limit, a silent server could hold the service

    // _read returns after each read of the handle, in the runtime's text mode, so every read is
    // watched on its own; a 0 return is the end of the data.
    char block[64 * 1024];
    int got = 0;
    while (MarkStreamRead(true) && (got = _read(fd, block, sizeof block)) > 0) {
        MarkStreamRead(false);
        for (int i = 0; i < got; ++i)
            *spaces += block[i] == ' ';
    }
    MarkStreamRead(false);

    AcquireSRWLockExclusive(&streamWatch.lock);
    streamWatch.finished = true;
    bool timedOut = streamWatch.timedOut;
    WakeAllConditionVariable(&streamWatch.changed);
    ReleaseSRWLockExclusive(&streamWatch.lock);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(streamWatch.reader);
    return timedOut || got < 0 ? CountReadError : CountOk;
}

} // namespace

CountResult CountStream(HANDLE file, int64_t* spaces)
{
    // A serial port ("COM1", "AUX") waits for data that may never come. Read it as it stands:
    // its reads then return at once with what the port holds, and an empty read ends the data.
    COMMTIMEOUTS timeouts;
    if (GetCommTimeouts(file, &timeouts)) {
        timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
        if (!SetCommTimeouts(file, &timeouts)) {
            CloseHandle(file);
            return CountReadError;
        }
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_TEXT);
    if (fd == -1) {
        CloseHandle(file);
        return CountReadError;
    }
    CountResult result = CountWatchedStream(fd, spaces);
    _close(fd);
    return result;
}
