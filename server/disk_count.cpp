// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "channel.h"
#include "request_watch.h"
#include "space_count.h"

namespace {

// Counts from file's current position for length bytes, or to the end of the file when length
// is negative, into *part. Stops early, with what it has, once *stop is set, the request's client
// has given up on it, or the work has been left behind.
void CountPart(HANDLE file, char* block, LONGLONG length, const volatile LONG* stop, WorkProgress* progress,
               PartCount* part)
{
    *part = PartCount{0, false, false, false};
    for (LONGLONG left = length; length < 0 || left > 0;) {
        DWORD want = length < 0 || left >= static_cast<LONGLONG>(CountBlockSize) ? CountBlockSize : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(file, block, want, &got, nullptr)) {
            part->failed = true;
            return;
        }
        if (got == 0)
            return;
        part->ctrlZ = CountSpacesBeforeCtrlZ(block, got, &part->spaces);
        left -= got;
        if (part->ctrlZ || (stop && *stop))
            return;
        if (!KeepWorking(progress) || RequestGivenUp()) {
            part->givenUp = true;
            return;
        }
    }
}

// The thread of a counter's second halves, which counts with that counter's second block.
DWORD WINAPI CountSecondHalves(void* parameter)
{
    DiskCounter* counter = static_cast<DiskCounter*>(parameter);
    SecondHalf& h = counter->second;
    AcquireSRWLockExclusive(&h.lock);
    for (;;) {
        while (!h.file || h.done)
            SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
        HANDLE file = h.file;
        WorkProgress* progress = h.progress;
        ReleaseSRWLockExclusive(&h.lock);
        PartCount count;
        CountPart(file, counter->blocks[1], -1, &h.stop, progress, &count);
        AcquireSRWLockExclusive(&h.lock);
        h.count = count;
        h.done = true;
        WakeAllConditionVariable(&h.changed);
    }
}

// Hands [from, end of file) to the second half's thread on a handle of its own. False when it
// cannot: the caller then counts the whole file itself.
bool StartSecondHalf(DiskCounter* counter, WorkProgress* progress, HANDLE file, LONGLONG from)
{
    SecondHalf& h = counter->second;
    // A new handle of the same open file: its own file position, with no path to resolve again.
    // It is made with the service's own rights, but for the file that the session's user opened
    // and was granted read access to, and for that same access: it lends the user nothing.
    HANDLE second = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (second == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = from;
    AcquireSRWLockExclusive(&h.lock);
    if (!h.thread)
        h.thread = CreateThread(nullptr, 64 << 10, CountSecondHalves, counter, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    bool started = h.thread && SetFilePointerEx(second, at, nullptr, FILE_BEGIN);
    if (started) {
        h.file = second;
        h.progress = progress;
        h.done = false;
        h.stop = 0;
        WakeAllConditionVariable(&h.changed);
    }
    ReleaseSRWLockExclusive(&h.lock);
    if (!started)
        CloseHandle(second);
    return started;
}

// Waits for the second half's count and lets go of its handle. stopSecond: the first half found
// the text's end, or that nobody waits for the count any more.
PartCount FinishSecondHalf(DiskCounter* counter, bool stopSecond)
{
    SecondHalf& h = counter->second;
    AcquireSRWLockExclusive(&h.lock);
    if (stopSecond)
        InterlockedExchange(&h.stop, 1);
    while (!h.done)
        SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
    CloseHandle(h.file);
    h.file = nullptr;
    PartCount count = h.count;
    ReleaseSRWLockExclusive(&h.lock);
    return count;
}

// On the calling thread alone.
CountResult CountInOneThread(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces)
{
    PartCount whole;
    CountPart(file, counter->blocks[0], -1, nullptr, progress, &whole);
    *spaces = whole.spaces;
    if (whole.givenUp)
        return CountGivenUp;
    return whole.failed ? CountReadError : CountOk;
}

CountResult CountInTwoHalves(DiskCounter* counter, WorkProgress* progress, HANDLE file, LONGLONG size, int64_t* spaces)
{
    if (size < static_cast<LONGLONG>(2 * CountBlockSize))
        return CountInOneThread(counter, progress, file, spaces);
    // The halves meet at a block edge, so every read but the last is a whole block.
    LONGLONG half = size / 2 / CountBlockSize * CountBlockSize;
    if (!StartSecondHalf(counter, progress, file, half))
        return CountInOneThread(counter, progress, file, spaces);
    PartCount first;
    CountPart(file, counter->blocks[0], half, nullptr, progress, &first);
    PartCount second = FinishSecondHalf(counter, first.ctrlZ || first.givenUp);
    // Text mode ends at the first 0x1A: a 0x1A in the first half leaves the second one out.
    *spaces = first.spaces + (first.ctrlZ ? 0 : second.spaces);
    if (first.givenUp || (!first.ctrlZ && second.givenUp))
        return CountGivenUp;
    bool failed = first.failed || (!first.ctrlZ && second.failed);
    return failed ? CountReadError : CountOk;
}

} // namespace

CountResult CountDiskFileInOneThread(DiskCounter* counter, HANDLE file, int64_t* spaces)
{
    return CountInOneThread(counter, nullptr, file, spaces);
}

CountResult CountDiskFileInTwoHalves(DiskCounter* counter, HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size))
        return CountInOneThread(counter, nullptr, file, spaces);
    return CountInTwoHalves(counter, nullptr, file, size.QuadPart, spaces);
}

CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces)
{
    // Two halves need two cores; a small file would spend more on the handover than it saves.
    static const bool twoCores = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) >= 2;
    LARGE_INTEGER size = {};
    return twoCores && GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(TwoHalvesFrom)
               ? CountInTwoHalves(counter, progress, file, size.QuadPart, spaces)
               : CountInOneThread(counter, progress, file, spaces);
}
