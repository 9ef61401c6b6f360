// The counting design that the two halves replaced, kept for its line in the benchmark: one
// thread reads each 1 MiB block ahead into a second buffer while the calling thread counts the one
// before, so each block is counted on the other core from the one that copied it.
#include "bench.h"
#include "count/disk_count_testing.h"
#include "count/space_count.h"

namespace {

constexpr size_t ReadAheadBlockSize = 1 << 20;

// A large file is read ahead on a second thread: while the service thread counts one block, the
// reader copies the next into the other buffer, so the count hides behind the copy. The reader is
// started with the first large file and then waits for the next one. The two hand the buffers over
// with an SRW lock and a condition variable, in 1 MiB blocks.

struct ReadAhead {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE reader;  // the reader thread, once started
    HANDLE file;    // the file being read
    unsigned files; // counts the files handed to the reader: a new one starts its work
    DWORD got[2];
    bool filled[2]; // the buffer holds a block the counter has not finished with
    bool failed;    // a read failed: no block comes after the filled ones
    bool stop;      // the counter needs no more blocks of this file
    bool reading;   // the reader works on the file, and may be inside ReadFile
};

ReadAhead readAhead = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, nullptr, 0, {}, {}, false, false, false};
alignas(64) char readAheadBlocks[2][ReadAheadBlockSize];

// Reads the blocks of readAhead.file into the two buffers in turn until the end, a failure or a
// stop. Called and returns with the lock held.
void ReadOneFile(ReadAhead& r)
{
    for (int i = 0;; i ^= 1) {
        while (r.filled[i] && !r.stop)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        if (r.stop)
            return;
        ReleaseSRWLockExclusive(&r.lock);
        DWORD got = 0;
        BOOL read = ReadFile(r.file, readAheadBlocks[i], ReadAheadBlockSize, &got, nullptr);
        AcquireSRWLockExclusive(&r.lock);
        r.got[i] = got;
        r.filled[i] = read != FALSE;
        r.failed = read == FALSE;
        WakeAllConditionVariable(&r.changed);
        if (!read || got == 0)
            return;
    }
}

DWORD WINAPI ReadFilesAhead(void*)
{
    ReadAhead& r = readAhead;
    AcquireSRWLockExclusive(&r.lock);
    for (unsigned done = 0;;) {
        while (r.files == done)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        done = r.files;
        ReadOneFile(r);
        r.reading = false; // the counter may close the file now
        WakeAllConditionVariable(&r.changed);
    }
}

} // namespace

CountResult CountDiskFileReadAhead(HANDLE file, int64_t* spaces)
{
    ReadAhead& r = readAhead;
    AcquireSRWLockExclusive(&r.lock);
    if (!r.reader)
        r.reader = CreateThread(nullptr, 64 << 10, ReadFilesAhead, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!r.reader) {
        ReleaseSRWLockExclusive(&r.lock);
        static DiskCounter counter; // its own, as a worker has one
        return CountDiskFileOnThreads(&counter, file, 1, spaces);
    }
    r.file = file;
    r.filled[0] = r.filled[1] = r.failed = r.stop = false;
    r.reading = true;
    ++r.files;
    WakeAllConditionVariable(&r.changed);

    CountResult result = CountOk;
    for (int i = 0;; i ^= 1) {
        while (!r.filled[i] && !r.failed)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        if (!r.filled[i]) {
            result = CountReadError;
            break;
        }
        DWORD got = r.got[i];
        ReleaseSRWLockExclusive(&r.lock);
        bool end = got == 0 || CountSpacesBeforeCtrlZ(readAheadBlocks[i], got, spaces);
        AcquireSRWLockExclusive(&r.lock);
        if (end)
            break;
        r.filled[i] = false;
        WakeAllConditionVariable(&r.changed);
    }
    // The reader may be inside a read of this file: the file is closed only once it has let go.
    r.stop = true;
    WakeAllConditionVariable(&r.changed);
    while (r.reading)
        SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
    r.file = nullptr;
    ReleaseSRWLockExclusive(&r.lock);
    return result;
}

