// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them, on one
// thread or in parts at once.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "channel.h"
#include "space_count.h"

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

// A part thread: counts the parts handed to parts[index], with that part's block.
DWORD WINAPI CountParts(void* parameter)
{
    PartThreadStart start = *static_cast<PartThreadStart*>(parameter);
    DiskCounter* counter = start.counter;
    PartWork& work = counter->parts[start.index];
    AcquireSRWLockExclusive(&counter->lock);
    // The start's record lives on the maker's stack until this thread has copied it.
    work.done = true;
    WakeAllConditionVariable(&counter->changed);
    for (;;) {
        while (!work.file || work.done)
            SleepConditionVariableSRW(&counter->changed, &counter->lock, INFINITE, 0);
        HANDLE file = work.file;
        LONGLONG length = work.length;
        ReleaseSRWLockExclusive(&counter->lock);
        PartCount count;
        CountPart(counter, start.index, file, length, &count);
        AcquireSRWLockExclusive(&counter->lock);
        work.count = count;
        work.done = true;
        WakeAllConditionVariable(&counter->changed);
    }
}

// Hands [from, from + length) to part index's thread, on a handle of its own. False when it
// cannot: the caller then counts that part itself.
bool StartPart(DiskCounter* counter, int index, HANDLE file, LONGLONG from, LONGLONG length)
{
    // A new handle of the same open file: its own file position, with no path to resolve again.
    // It is made with the service's own rights, but for the file that the session's user opened
    // and was granted read access to, and for that same access: it lends the user nothing.
    HANDLE own = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (own == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = from;
    if (!SetFilePointerEx(own, at, nullptr, FILE_BEGIN)) {
        CloseHandle(own);
        return false;
    }
    PartWork& work = counter->parts[index];
    AcquireSRWLockExclusive(&counter->lock);
    work.file = own;
    work.length = length;
    work.done = false;
    WakeAllConditionVariable(&counter->changed);
    ReleaseSRWLockExclusive(&counter->lock);
    return true;
}

// Waits for part index's count and lets go of its handle.
PartCount FinishPart(DiskCounter* counter, int index)
{
    PartWork& work = counter->parts[index];
    AcquireSRWLockExclusive(&counter->lock);
    while (!work.done)
        SleepConditionVariableSRW(&counter->changed, &counter->lock, INFINITE, 0);
    CloseHandle(work.file);
    work.file = nullptr;
    PartCount count = work.count;
    ReleaseSRWLockExclusive(&counter->lock);
    return count;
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
    PartCount counts[MaxCountParts];
    bool started[MaxCountParts] = {};
    for (int k = 1; k < parts; ++k)
        started[k] = StartPart(counter, k, file, k * partSize, k == parts - 1 ? -1 : partSize);
    // The calling thread counts part 0, then any part whose handover failed.
    CountPart(counter, 0, file, parts == 1 ? -1 : partSize, &counts[0]);
    for (int k = 1; k < parts; ++k) {
        if (started[k]) {
            counts[k] = FinishPart(counter, k);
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
    if (counter->partThreads == 0) {
        InitializeSRWLock(&counter->lock);
        InitializeConditionVariable(&counter->changed);
    }
    while (counter->partThreads + 1 < parts) {
        int index = counter->partThreads + 1;
        PartThreadStart start = {counter, index};
        PartWork& work = counter->parts[index];
        work.done = false;
        work.thread = CreateThread(nullptr, 64 << 10, CountParts, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!work.thread)
            break;
        // Waits for the thread to take its start, so that start may go.
        AcquireSRWLockExclusive(&counter->lock);
        while (!work.done)
            SleepConditionVariableSRW(&counter->changed, &counter->lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&counter->lock);
        counter->partThreads = index;
    }
    return counter->partThreads + 1;
}

CountResult CountDiskFileInParts(DiskCounter* counter, HANDLE file, int parts, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    if (parts < 1 || PrepareDiskCounter(counter, parts) < parts || !GetFileSizeEx(file, &size))
        return CountReadError;
    return CountInParts(counter, nullptr, file, size.QuadPart, parts, spaces);
}

CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    int parts = 1;
    if (counter->partThreads > 0 && GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(PartsFrom)) {
        LONGLONG paying = size.QuadPart / static_cast<LONGLONG>(PartLeastSize);
        parts = paying < counter->partThreads + 1 ? static_cast<int>(paying) : counter->partThreads + 1;
    }
    return CountInParts(counter, progress, file, size.QuadPart, parts, spaces);
}
