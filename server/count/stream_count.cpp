// Pipes and devices: read through the C runtime's text mode, each read under the request's watch.
#include "count/stream_count.h"
#include "threads/call_watchdog.h"

#include <fcntl.h>
#include <io.h>

namespace {

// Counts a text-mode stream read through fd. Each read is watched on its own: _read returns after
// each read of the handle, and a 0 return is the end of the data. A read that the watch cancels
// fails; one that brings data just as its limit comes has that data counted, and only the next
// read is refused once the request's time is up.
CountResult CountWatchedStream(StreamCounter* counter, WorkProgress* progress, int fd, int64_t* spaces)
{
    char* block = counter->block;
    for (;;) {
        if (!BeginWatchedCall())
            return CountReadError;
        int got = _read(fd, block, sizeof counter->block);
        EndWatchedCall();
        if (got <= 0)
            return got == 0 ? CountOk : CountReadError;
        if (!KeepWorking(progress))
            return CountReadError; // left behind: nobody waits for this count
        for (int i = 0; i < got; ++i)
            *spaces += block[i] == ' ';
    }
}

} // namespace

CountResult CountStream(StreamCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces)
{
    // A serial port ("COM1", "AUX") waits for data that may never come. Read it as it stands:
    // its reads then return at once with what the port holds, and an empty read ends the data.
    COMMTIMEOUTS timeouts;
    if (GetCommTimeouts(file, &timeouts)) {
        timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
        if (!SetCommTimeouts(file, &timeouts))
            return CountReadError;
    }
    // The runtime's descriptor owns the handle it is given and closes it with _close, so it gets
    // a handle of its own: the caller's stays open.
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return CountReadError;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_RDONLY | _O_TEXT);
    if (fd == -1) {
        CloseHandle(own);
        return CountReadError;
    }
    CountResult result = CountWatchedStream(counter, progress, fd, spaces);
    _close(fd);
    return result;
}
