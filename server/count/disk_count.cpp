// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them, on one
// thread or in parts at once.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "channel.h"
#include "space_count.h"
#include "thread_start.h"

namespace {

// Whether part index should stop before its next block: a part before it holds the text's end, or
// the count was told to stop.
bool PartEnded(const DiskCounter* counter, int index)
{
    return counter->stop || counter->textEndsAt < index;
}

// Marks part index as holding a 0x1A: the parts after it are left out of the text.
void EndTextAt(DiskCounter* counter, int index)
{
    for (LONG seen = counter->textEndsAt; index < seen;) {
        LONG before = InterlockedCompareExchange(&counter->textEndsAt, index, seen);
        if (before == seen)
            break;
        seen = before;
    }
}

// Counts part index from file's current position for length bytes, or to the end of the file when
// length is negative, into *part. Stops early, with what it has, once a part before it holds the
// text's end, the request's client has given up on it, or the work has been left behind.
void CountPart(DiskCounter* counter, int index, HANDLE file, LONGLONG length, PartCount* part)
{
    *part = PartCount{0, false, false, false};
    char* block = counter->blocks[index];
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
        if (part->ctrlZ) {
            EndTextAt(counter, index);
            return;
        }
        if (PartEnded(counter, index)) {
            part->givenUp = counter->stop != 0;
            return;
        }
        if (!KeepWorking(counter->progress) || RequestGivenUp()) {
            part->givenUp = true;
            InterlockedExchange(&counter->stop, 1);
            return;
        }
    }
}

struct PartThreadStart {
    DiskCounter* counter;
    int index;
};

// A new handle of the same open file, at from: its own file position, with no path to resolve
// again. The counting thread makes it while it acts as the session's user, of the file that user
// opened and for the read access the user was granted: it lends the user nothing.
HANDLE OpenPart(HANDLE file, LONGLONG from)
{
    HANDLE own = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (own == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER at;
    at.QuadPart = from;
    if (SetFilePointerEx(own, at, nullptr, FILE_BEGIN))
        return own;
    CloseHandle(own);
    return nullptr;
}

// A part thread: counts the parts handed to parts[index], each on its own handle, with that part's
// block.
DWORD WINAPI CountParts(void* parameter)
{
    PartThreadStart start = *static_cast<PartThreadStart*>(parameter);
    DiskCounter* counter = start.counter;
    PartWork& work = counter->parts[start.index];
    AcquireSRWLockExclusive(&counter->lock);
    // The start's record lives on the maker's stack until this thread has copied it.
    counter->partsLeft = 0;
    WakeAllConditionVariable(&counter->partsDone);
    for (;;) {
        while (!work.file)
            SleepConditionVariableSRW(&work.handed, &counter->lock, INFINITE, 0);
        HANDLE file = work.file;
        LONGLONG length = work.length;
        ReleaseSRWLockExclusive(&counter->lock);
        PartCount count = {};
        CountPart(counter, start.index, file, length, &count);
        AcquireSRWLockExclusive(&counter->lock);
        work.count = count;
        work.file = nullptr;
        if (--counter->partsLeft == 0)
            WakeConditionVariable(&counter->partsDone);
    }
}

// Hands parts 1 .. parts - 1, of partSize each but the last, to their threads, each on a handle of
// its own, made first: a part whose handle cannot be made is not handed over (its handle nullptr).
void HandOverParts(DiskCounter* counter, HANDLE file, int parts, LONGLONG partSize)
{
    for (int k = 1; k < parts; ++k)
        counter->parts[k].handle = OpenPart(file, k * partSize);
    AcquireSRWLockExclusive(&counter->lock);
    counter->partsLeft = 0;
    for (int k = 1; k < parts; ++k) {
        PartWork& work = counter->parts[k];
        if (!work.handle)
            continue;
        work.file = work.handle;
        work.length = k == parts - 1 ? -1 : partSize;
        ++counter->partsLeft;
        WakeConditionVariable(&work.handed);
    }
    ReleaseSRWLockExclusive(&counter->lock);
}

// Waits until the part threads have counted their parts.
void WaitForParts(DiskCounter* counter)
{
    AcquireSRWLockExclusive(&counter->lock);
    while (counter->partsLeft > 0)
        SleepConditionVariableSRW(&counter->partsDone, &counter->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&counter->lock);
}

// The file's text, from the parts in order: it ends at the first part that holds a 0x1A.
CountResult JoinParts(const PartCount* counts, int parts, int64_t* spaces)
{
    *spaces = 0;
    for (int k = 0; k < parts; ++k) {
        *spaces += counts[k].spaces;
        if (counts[k].givenUp)
            return CountGivenUp;
        if (counts[k].failed)
            return CountReadError;
        if (counts[k].ctrlZ)
            break;
    }
    return CountOk;
}

// In parts parts at once (1: on the calling thread alone), which meet at block edges, so that
// every read but the last of a part is a whole block. The last part reads to the end of the file.
CountResult CountInParts(DiskCounter* counter, WorkProgress* progress, HANDLE file, LONGLONG size, int parts,
                         int64_t* spaces)
{
    LONGLONG partSize = size / parts / static_cast<LONGLONG>(CountBlockSize) * static_cast<LONGLONG>(CountBlockSize);
    if (partSize == 0)
        parts = 1;
    counter->progress = progress;
    counter->stop = 0;
    counter->textEndsAt = MaxCountParts;
    HandOverParts(counter, file, parts, partSize);
    PartCount counts[MaxCountParts];
    CountPart(counter, 0, file, parts == 1 ? -1 : partSize, &counts[0]);
    WaitForParts(counter);
    // A part whose handle could not be made is counted here, on the calling thread's handle.
    for (int k = 1; k < parts; ++k) {
        PartWork& work = counter->parts[k];
        if (work.handle) {
            counts[k] = work.count;
            CloseHandle(work.handle);
            work.handle = nullptr;
            continue;
        }
        LARGE_INTEGER at;
        at.QuadPart = k * partSize;
        counts[k] = PartCount{0, false, true, false};
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN))
            CountPart(counter, k, file, k == parts - 1 ? -1 : partSize, &counts[k]);
    }
    return JoinParts(counts, parts, spaces);
}

} // namespace

int CountPartsForThisMachine()
{
    DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return processors < 1 ? 1 : processors > MaxCountParts ? MaxCountParts : static_cast<int>(processors);
}

int PrepareDiskCounter(DiskCounter* counter, int parts)
{
    if (parts > MaxCountParts)
        parts = MaxCountParts;
    while (counter->partThreads + 1 < parts) {
        int index = counter->partThreads + 1;
        PartThreadStart start = {counter, index};
        PartWork& work = counter->parts[index];
        InitializeConditionVariable(&work.handed);
        counter->partsLeft = 1;
        // 64 KiB of stack: a part's thread only reads into its counter's block and counts it.
        // Deepest measured (stack_depth_test, a file in parts): 1,968 bytes on x86_64, 1,708 on
        // i686.
        work.thread = StartThreadWithStack("part", CountParts, &start, 64 << 10);
        if (!work.thread)
            break;
        // Waits for the thread to take its start, so that start may go.
        AcquireSRWLockExclusive(&counter->lock);
        while (counter->partsLeft > 0)
            SleepConditionVariableSRW(&counter->partsDone, &counter->lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&counter->lock);
        counter->partThreads = index;
    }
    counter->partsLeft = 0;
    return counter->partThreads + 1;
}

CountResult CountDiskFileInParts(DiskCounter* counter, HANDLE file, int parts, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    if (parts < 1 || PrepareDiskCounter(counter, parts) < parts || !GetFileSizeEx(file, &size))
        return CountReadError;
    return CountInParts(counter, nullptr, file, size.QuadPart, parts, spaces);
}

int CountPartsFor(int64_t size, int available)
{
    if (size < static_cast<int64_t>(PartsFrom))
        return 1;
    int64_t paying = size / static_cast<int64_t>(PartLeastSize);
    if (paying < 2)
        paying = 2;
    return paying < available ? static_cast<int>(paying) : available;
}

CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    int parts = 1;
    if (counter->partThreads > 0 && GetFileSizeEx(file, &size))
        parts = CountPartsFor(size.QuadPart, counter->partThreads + 1);
    return CountInParts(counter, progress, file, size.QuadPart, parts, spaces);
}
