// Disk files: read raw in blocks and counted up to the first 0x1A, as text mode reads them, on one
// thread or on several that take the next run of blocks as they finish the last.
#include "count/disk_count.h"
#include "count/disk_count_testing.h"
#include "count/space_count.h"
#include "threads/thread_start.h"

namespace {

// What a thread's reads go through: its handle, and where the handle's position stands (-1: not
// known), so that runs that follow each other need no seek.
struct RunReader {
    HANDLE file;
    LONGLONG position;
    char* block;
};

// Reads up to want bytes at offset into the reader's block. A synchronous handle's read at an
// offset reports the end of the file as a failure with ERROR_HANDLE_EOF: that is no data, not a
// failure.
bool ReadAt(DiskCounter* counter, RunReader* reader, LONGLONG offset, DWORD want, DWORD* got)
{
    *got = 0;
    if (counter->readAtOffset) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return ReadFile(reader->file, reader->block, want, got, &at) || GetLastError() == ERROR_HANDLE_EOF;
    }
    if (reader->position != offset) {
        LARGE_INTEGER to;
        to.QuadPart = offset;
        if (!SetFilePointerEx(reader->file, to, nullptr, FILE_BEGIN))
            return false;
    }
    reader->position = -1;
    if (!ReadFile(reader->file, reader->block, want, got, nullptr))
        return false;
    reader->position = offset + *got;
    return true;
}

// A run of the file: where it starts, and its blocks (-1: every block to the end of the data).
struct Run {
    LONG number;
    LONGLONG offset;
    LONG blocks;
};

// Counts run into *spaces. Stops early, with what it has, once an earlier run has ended the text,
// or the request's client has given up on it, or the work has been left behind.
RunState CountRun(DiskCounter* counter, RunReader* reader, const Run& run, int64_t* spaces)
{
    *spaces = 0;
    LONGLONG offset = run.offset;
    for (LONG k = 0; run.blocks < 0 || k < run.blocks; ++k) {
        DWORD got = 0;
        if (!ReadAt(counter, reader, offset, CountBlockSize, &got))
            return RunFailed;
        offset += got;
        if (CountSpacesBeforeCtrlZ(reader->block, got, spaces) || got < CountBlockSize)
            return RunEndsText; // a read short of the block is the end of the data
        if (counter->stop || counter->endRun <= run.number)
            return RunStopped;
        if (!KeepWorking(counter->progress) || WorkGivenUp(counter->progress)) {
            InterlockedExchange(&counter->stop, 1);
            return RunStopped;
        }
    }
    return RunWhole;
}

// The next run for a thread to count into *run; false when there is none: the text ends before
// it, the file's runs are all taken, or the count was told to stop. A thread that would run the
// window ahead of the runs not yet added waits for it to move. Called with the lock held.
bool TakeRun(DiskCounter* counter, Run* run)
{
    for (;;) {
        LONG number = counter->nextRun;
        if (counter->stop || number >= counter->endRun || number > counter->lastRun)
            return false;
        if (number < counter->addedRuns + RunWindow) {
            constexpr LONGLONG Block = static_cast<LONGLONG>(CountBlockSize);
            LONGLONG left = counter->size - counter->nextOffset;
            const LONGLONG most = counter->mostRunBlocks > 0 ? counter->mostRunBlocks : MostRunBlocks;
            LONGLONG blocks = left / (2LL * counter->threads) / Block;
            blocks = blocks < RunBlocks ? RunBlocks : blocks > most ? most : blocks;
            *run = Run{number, counter->nextOffset, static_cast<LONG>(blocks)};
            if (counter->threads == 1 || left <= blocks * Block || number == MAXLONG - 1) {
                run->blocks = -1; // it holds the file's end: read on to the end of the data
                counter->lastRun = number;
            }
            counter->nextOffset += blocks * Block;
            ++counter->nextRun;
            return true;
        }
        ++counter->windowWaiters;
        SleepConditionVariableSRW(&counter->windowMoved, &counter->lock, INFINITE, 0);
        --counter->windowWaiters;
    }
}

CountResult ResultOf(RunState state)
{
    switch (state) {
    case RunFailed:
        return CountReadError;
    case RunStopped:
        return CountGivenUp;
    default:
        return CountOk;
    }
}

// Keeps run's result in the window, and adds every run from the first one not yet added that has
// its result, in file order, until one ends the count. Called with the lock held.
void AddRun(DiskCounter* counter, LONG run, int64_t spaces, RunState state)
{
    if (state != RunWhole && run + 1 < counter->endRun)
        counter->endRun = run + 1; // the runs after it are not taken
    RunResult& kept = counter->runs[run % RunWindow];
    kept.spaces = spaces;
    kept.state = state;
    LONG before = counter->addedRuns;
    while (!counter->added) {
        RunResult& next = counter->runs[counter->addedRuns % RunWindow];
        if (next.state == RunFree)
            break;
        counter->spaces += next.spaces;
        if (next.state != RunWhole) {
            counter->added = true;
            counter->result = ResultOf(next.state);
        }
        next.state = RunFree;
        ++counter->addedRuns;
    }
    if (counter->windowWaiters > 0 && (counter->addedRuns != before || counter->endRun <= counter->nextRun))
        WakeAllConditionVariable(&counter->windowMoved);
}

// One thread's share of the count: runs taken one after another until none is left. position is
// where file's position stands, or -1 when it is not known.
void CountRuns(DiskCounter* counter, int index, HANDLE file, LONGLONG position)
{
    RunReader reader = {file, position, counter->blocks[index]};
    AcquireSRWLockExclusive(&counter->lock);
    for (Run run; TakeRun(counter, &run);) {
        ReleaseSRWLockExclusive(&counter->lock);
        int64_t spaces = 0;
        RunState state = CountRun(counter, &reader, run, &spaces);
        AcquireSRWLockExclusive(&counter->lock);
        AddRun(counter, run.number, spaces, state);
    }
    ReleaseSRWLockExclusive(&counter->lock);
}

// A part thread, started with its part: counts runs of each file handed to the part, on the part's
// handle and with its block.
DWORD WINAPI PartThread(void* parameter)
{
    PartWork& work = *static_cast<PartWork*>(parameter);
    DiskCounter* counter = work.counter;
    AcquireSRWLockExclusive(&counter->lock);
    for (;;) {
        while (!work.file)
            SleepConditionVariableSRW(&work.handed, &counter->lock, INFINITE, 0);
        HANDLE file = work.file;
        ReleaseSRWLockExclusive(&counter->lock);
        CountRuns(counter, work.index, file, -1);
        AcquireSRWLockExclusive(&counter->lock);
        work.file = nullptr;
        if (--counter->partsLeft == 0)
            WakeConditionVariable(&counter->partsDone);
    }
}

// Hands the file to part threads 1 .. parts - 1, each on a handle of its own, made just before:
// a new handle of the same open file, with its own position and no path to resolve again. The
// counting thread makes it while it acts as the session's user, of the file that user opened and
// for the read access the user was granted: it lends the user nothing. A part whose handle cannot
// be made is left out; the others take its runs.
void HandOverParts(DiskCounter* counter, HANDLE file, int parts)
{
    for (int k = 1; k < parts; ++k) {
        PartWork& work = counter->parts[k];
        work.handle = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        if (work.handle == INVALID_HANDLE_VALUE) {
            work.handle = nullptr;
            continue;
        }
        AcquireSRWLockExclusive(&counter->lock);
        work.file = work.handle;
        ++counter->partsLeft;
        WakeConditionVariable(&work.handed);
        ReleaseSRWLockExclusive(&counter->lock);
    }
}

// Waits until the part threads are done, and closes their handles.
void WaitForParts(DiskCounter* counter, int parts)
{
    AcquireSRWLockExclusive(&counter->lock);
    while (counter->partsLeft > 0)
        SleepConditionVariableSRW(&counter->partsDone, &counter->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&counter->lock);
    for (int k = 1; k < parts; ++k) {
        if (counter->parts[k].handle)
            CloseHandle(counter->parts[k].handle);
        counter->parts[k].handle = nullptr;
    }
}

// The count from offset on, where spaces were found before it, on parts threads (1: the calling
// thread alone, on which file's position is at offset), which take runs of the file as they go.
CountResult CountShared(DiskCounter* counter, HANDLE file, LONGLONG offset, LONGLONG size, int parts, int64_t* spaces)
{
    counter->threads = parts;
    counter->size = size;
    counter->nextOffset = offset;
    counter->stop = 0;
    counter->nextRun = 0;
    counter->lastRun = MAXLONG;
    counter->endRun = MAXLONG;
    counter->addedRuns = 0;
    counter->spaces = *spaces;
    counter->result = CountOk;
    counter->added = false;
    counter->partsLeft = 0;
    for (RunResult& run : counter->runs)
        run = RunResult{0, RunFree};
    // No more threads than there are shortest runs left.
    LONGLONG runs = size > offset ? (size - offset) / static_cast<LONGLONG>(CountRunSize) + 1 : 1;
    if (parts > runs)
        counter->threads = parts = static_cast<int>(runs);
    HandOverParts(counter, file, parts);
    CountRuns(counter, 0, file, offset);
    WaitForParts(counter, parts);
    *spaces = counter->spaces;
    // Stopped before any run ended the count: the runs not taken were never read.
    return counter->added ? counter->result : counter->stop ? CountGivenUp : CountReadError;
}

// The count of the whole file: its first block on the calling thread alone, since a small file ends
// within it and needs neither its size asked nor any part thread, then the rest on parts threads,
// or when parts is 0 on as many as the size pays for.
CountResult CountFromStart(DiskCounter* counter, WorkProgress* progress, HANDLE file, int parts, int64_t* spaces)
{
    *spaces = 0;
    counter->progress = progress;
    DWORD got = 0;
    if (!ReadFile(file, counter->blocks[0], CountBlockSize, &got, nullptr))
        return CountReadError;
    if (CountSpacesBeforeCtrlZ(counter->blocks[0], got, spaces) || got < CountBlockSize)
        return CountOk;
    if (!KeepWorking(progress) || WorkGivenUp(progress))
        return CountGivenUp;
    LARGE_INTEGER size = {};
    if (parts == 0) {
        parts = 1;
        if (counter->partThreads > 0 && GetFileSizeEx(file, &size))
            parts = PartsForFileSize(size.QuadPart, counter->partThreads + 1);
    } else if (!GetFileSizeEx(file, &size)) {
        return CountReadError;
    }
    return CountShared(counter, file, got, size.QuadPart, parts, spaces);
}

} // namespace

int ProcessorsForThisProcess()
{
    // A job, a start with an affinity or a machine's policy can give the process fewer processors
    // than the machine has. A process whose threads span processor groups has no one mask (both
    // come back 0): it may run on them all.
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
        return __builtin_popcountll(processMask);
    return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

int PartsForThisMachine()
{
    // A thread more than the processors the process may run on only waits.
    int processors = ProcessorsForThisProcess();
    return processors < 1 ? 1 : processors > MaxCountParts ? MaxCountParts : processors;
}

int PrepareDiskCounter(DiskCounter* counter, int parts)
{
    if (parts > MaxCountParts)
        parts = MaxCountParts;
    while (counter->partThreads + 1 < parts) {
        int index = counter->partThreads + 1;
        PartWork& work = counter->parts[index];
        work.counter = counter;
        work.index = index;
        InitializeConditionVariable(&work.handed);
        // 64 KiB of stack: a part's thread only reads into its counter's block and counts it.
        // Deepest measured (stack_depth_test, a file shared among the threads): 1,984 bytes on
        // x86_64, 1,724 on i686.
        work.thread = StartThreadWithStack("part", PartThread, &work, 64 << 10);
        if (!work.thread)
            break;
        counter->partThreads = index;
    }
    return counter->partThreads + 1;
}

CountResult CountDiskFileOnThreads(DiskCounter* counter, HANDLE file, int parts, int64_t* spaces, bool readAtOffset,
                                 WorkProgress* progress)
{
    *spaces = 0;
    if (parts < 1 || PrepareDiskCounter(counter, parts) < parts)
        return CountReadError;
    counter->readAtOffset = readAtOffset;
    CountResult result = CountFromStart(counter, progress, file, parts, spaces);
    counter->readAtOffset = false;
    return result;
}

int PartsForFileSize(int64_t size, int available)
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
    return CountFromStart(counter, progress, file, 0, spaces);
}
