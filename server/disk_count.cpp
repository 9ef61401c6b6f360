// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "request_watch.h"
#include "space_count.h"

namespace {

// Blocks small enough to stay in the processor's cache between the copy that ReadFile makes and
// the count, aligned to its cache lines. The service counts one file at a time: one block for
// each of the two parts a large file is counted in.
alignas(64) char blocks[2][CountBlockSize];

// What counting one part of a file found.
struct PartCount {
    int64_t spaces;
    bool ctrlZ;  // the part holds a 0x1A: the file's text ends there
    bool failed; // a read failed before the part's end
    bool givenUp; // the request's client stopped waiting before the part's end
};

// Counts from file's current position for length bytes, or to the end of the file when length
// is negative, into *part. Stops early, with what it has, once *stop is set or the request's
// client has given up on it.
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
        if (RequestGivenUp()) {
            part->givenUp = true;
            return;
        }
    }
}

// A large file is counted in two halves at once, each on its own handle of the file and its own
// thread, so that each block is read and counted on one core and only counts cross between them.
// The second half's thread is made with the first large file and then waits for the next one.
// Handing a half over takes an SRW lock and a condition variable, which stay inside the process.
struct SecondHalf {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE thread; // counts the second halves
    HANDLE file;   // the second handle, at the half's start; set: there is work
    PartCount count;
    bool done;
    volatile LONG stop; // the first half found a 0x1A: the second one does not count
};

SecondHalf secondHalf = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, nullptr, {}, false, 0};

DWORD WINAPI CountSecondHalves(void*)
{
    SecondHalf& h = secondHalf;
    AcquireSRWLockExclusive(&h.lock);
    for (;;) {
        while (!h.file || h.done)
            SleepConditionVariableSRW(&h.changed, &h.lock, INFINITE, 0);
        HANDLE file = h.file;
        ReleaseSRWLockExclusive(&h.lock);
        PartCount count;
        CountPart(file, blocks[1], -1, &h.stop, &count);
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
    SecondHalf& h = secondHalf;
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
        h.thread = CreateThread(nullptr, 64 << 10, CountSecondHalves, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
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
    SecondHalf& h = secondHalf;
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
    CountPart(file, blocks[0], half, nullptr, &first);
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
    CountPart(file, blocks[0], -1, nullptr, &whole);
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
