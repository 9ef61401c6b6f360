// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "channel.h"
#include "request_watch.h"
#include "space_count.h"
#include "work_space.h"

namespace {

// Counts from file's current position for length bytes, or to the end of the file when length
// is negative, into *part. Stops early, with what it has, once *stop is set, the request's client
// has given up on it, or the work has been left behind.
void CountPart(HANDLE file, char* block, LONGLONG length, const volatile LONG* stop, PartCount* part)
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
        if (!NoteProgress() || RequestGivenUp()) {
            part->givenUp = true;
            return;
        }
    }
}

// The thread of a work space's second halves, which counts with that work space.
DWORD WINAPI CountSecondHalves(void* parameter)
{
    WorkSpace* space = static_cast<WorkSpace*>(parameter);
    UseWorkSpace(space);
    SecondHalf& h = space->counter.second;
    AcquireSRWLockExclusive(&h.lock);
    for (;;) {
        while (!h.file || h.done)
            SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
        HANDLE file = h.file;
        ReleaseSRWLockExclusive(&h.lock);
        PartCount count;
        CountPart(file, space->counter.blocks[1], -1, &h.stop, &count);
        AcquireSRWLockExclusive(&h.lock);
        h.count = count;
        h.done = true;
        WakeAllConditionVariable(&h.changed);
    }
}

// Hands [from, end of file) to the second half's thread on a handle of its own. False when it
// cannot: the caller then counts the whole file itself.
bool StartSecondHalf(HANDLE file, LONGLONG from)
{
    WorkSpace* space = CurrentWorkSpace();
    SecondHalf& h = space->counter.second;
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
        h.thread = CreateThread(nullptr, 64 << 10, CountSecondHalves, space, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    bool started = h.thread && SetFilePointerEx(second, at, nullptr, FILE_BEGIN);
    if (started) {
        h.file = second;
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
PartCount FinishSecondHalf(bool stopSecond)
{
    SecondHalf& h = CurrentWorkSpace()->counter.second;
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

CountResult CountInTwoHalves(HANDLE file, LONGLONG size, int64_t* spaces)
{
    if (size < static_cast<LONGLONG>(2 * CountBlockSize))
        return CountDiskFileInOneThread(file, spaces);
    // The halves meet at a block edge, so every read but the last is a whole block.
    LONGLONG half = size / 2 / CountBlockSize * CountBlockSize;
    if (!StartSecondHalf(file, half))
        return CountDiskFileInOneThread(file, spaces);
    PartCount first;
    CountPart(file, CurrentWorkSpace()->counter.blocks[0], half, nullptr, &first);
    PartCount second = FinishSecondHalf(first.ctrlZ || first.givenUp);
    // Text mode ends at the first 0x1A: a 0x1A in the first half leaves the second one out.
    *spaces = first.spaces + (first.ctrlZ ? 0 : second.spaces);
    if (first.givenUp || (!first.ctrlZ && second.givenUp))
        return CountGivenUp;
    bool failed = first.failed || (!first.ctrlZ && second.failed);
    return failed ? CountReadError : CountOk;
}

} // namespace

CountResult CountDiskFileInOneThread(HANDLE file, int64_t* spaces)
{
    PartCount whole;
    CountPart(file, CurrentWorkSpace()->counter.blocks[0], -1, nullptr, &whole);
    *spaces = whole.spaces;
    if (whole.givenUp)
        return CountGivenUp;
    return whole.failed ? CountReadError : CountOk;
}

CountResult CountDiskFileInTwoHalves(HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size))
        return CountDiskFileInOneThread(file, spaces);
    return CountInTwoHalves(file, size.QuadPart, spaces);
}

CountResult CountDiskFile(HANDLE file, int64_t* spaces)
{
    // Two halves need two cores; a small file would spend more on the handover than it saves.
    static const bool twoCores = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) >= 2;
    LARGE_INTEGER size = {};
    return twoCores && GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(TwoHalvesFrom)
               ? CountInTwoHalves(file, size.QuadPart, spaces)
               : CountDiskFileInOneThread(file, spaces);
}
