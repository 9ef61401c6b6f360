#pragma once

// Counting a disk file's spaces as text mode reads it: in blocks, on one thread or on several that
// share the work as it goes.

#include "count/count_result.h"
#include "count/work_progress.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The size of the blocks a disk file is read in: small enough to stay in a core's own cache
// between the copy that ReadFile makes and the count.
constexpr size_t CountBlockSize = 256 << 10;

// The threads share a file in runs of blocks, each taking the next run as it finishes its last.
// A run is a share of what is left: half of it divided among the threads, so the first runs are
// long and each thread reads a long stream on its own handle (the system reads ahead within each
// handle's own stream, which matters when the file is not in the cache), and the runs shorten as
// the end comes, so that the threads end within a short run of each other. Never shorter than
// RunBlocks blocks, so that taking a run costs nothing beside its reads, and never longer than
// MostRunBlocks (64 MiB): each run after a thread's last starts a new stream, whose read-ahead
// starts again from nothing, so a file not in the cache is read at the speed of one stream only
// when the runs are long (runs of 16 MiB on two threads took 1.4 times a cold raw read).
constexpr int RunBlocks = 4;
constexpr size_t CountRunSize = RunBlocks * CountBlockSize;
constexpr int MostRunBlocks = 256;

// The runs in flight: a thread takes a run only while it is fewer than RunWindow runs past the
// first run not yet added, so the results wait in a fixed ring and are added in file order.
constexpr int RunWindow = 128;

// The most threads a file is counted on at once. A read from the page cache is a copy, bound by
// the memory's bandwidth well before a large machine's cores: past a handful of threads more add
// handovers and blocks, not speed (the bench's raw-read table shows where a machine stops
// gaining). Each keeps a block of its own in every worker's counter.
constexpr int MaxCountParts = 8;

// A file is shared among two threads from PartsFrom on, and one more for each further
// PartLeastSize: a thread costs a handle of its own and a handover, which a smaller file does not
// earn back (the bench's size table).
constexpr size_t PartsFrom = 16 << 20;
constexpr size_t PartLeastSize = 32 << 20;

// A part thread of the counter: it counts runs of the file handed to it, on a handle of its own.
struct DiskCounter;
struct PartWork {
    DiskCounter* counter;      // the counter this part belongs to, which its thread is started with
    int index;                 // its block and its place in the counter's parts
    HANDLE thread;
    CONDITION_VARIABLE handed; // wakes this part's thread alone
    HANDLE handle;             // the part's own handle of the file, which the counting thread makes
                               // and closes; nullptr: it could not, and the others share its runs
    HANDLE file;               // set while the part is handed over: the handle to count on
};

// What became of a run, kept in the window until it is added.
enum RunState : LONG {
    RunFree = 0, // not counted yet (or taken and being counted)
    RunWhole,    // every block of it counted, no 0x1A
    RunEndsText, // it holds the file's first 0x1A, or the end of its data
    RunFailed,   // a read failed
    RunStopped,  // the count was told to stop within it
};

struct RunResult {
    int64_t spaces;
    RunState state;
};

// The memory that counts write into, and the part threads. Each thread that counts requests'
// files has one of its own (in its worker's context), so that a thread left behind in a read that
// never ends shares nothing with the one that serves on. Block 0 is the counting thread's own; the
// others go to part threads, which are made once, before the worker ever acts as a user, and then
// wait for the next large file. The counting thread makes each part's handle of the file as the
// user it acts as; the part threads, which act as the service, only read through them. The
// threads take runs and add results under an SRW lock, and wake with condition variables: both
// stay inside the process.
struct DiskCounter {
    // Whole pages, so that the copy of each page-cache page lands on one page of a block.
    alignas(4096) char blocks[MaxCountParts][CountBlockSize];
    SRWLOCK lock;
    CONDITION_VARIABLE partsDone;
    CONDITION_VARIABLE windowMoved;
    PartWork parts[MaxCountParts];
    int partThreads;             // parts[1 .. partThreads] have a thread
    int partsLeft;               // parts handed a file that have not finished it yet
    int windowWaiters;           // threads that wait for the window to move
    bool readAtOffset;           // reads name their offset (for the benchmark's side-by-side line)
    int mostRunBlocks;           // the longest run; 0: MostRunBlocks (others for the benchmark's
                                 // side-by-side line of the replaced length)
    int threads;                 // the threads that share the count
    LONGLONG size;               // the file's size as it was at the start
    LONGLONG nextOffset;         // where the next run starts
    // Runs are numbered in file order; a LONG of them is more than any volume holds.
    LONG nextRun;                // the next run to take
    LONG lastRun;                // the run that holds the end of the file as it was at the start,
                                 // which is read on to the end of the data; MAXLONG until taken
    volatile LONG endRun;        // no run from here on is taken: the text ends before it
    LONG addedRuns;              // the runs before it are added, in file order
    int64_t spaces;              // their spaces
    CountResult result;          // what the added runs came to, once one of them ended the count
    bool added;                  // the count has its result
    volatile LONG stop;          // a thread was told to stop: every thread stops at its next block
    WorkProgress* progress;      // the work's, whose steps every thread's blocks count
    RunResult runs[RunWindow];   // run r's result is runs[r % RunWindow] until it is added
};

// The processors this process may run on (its affinity), however many the machine has.
int ProcessorsForThisProcess();

// The threads that pay on this machine: one for each processor the process may run on, at most
// MaxCountParts.
int PartsForThisMachine();

// The threads that a file of size bytes is counted on, where available threads can be: 1 below
// PartsFrom, 2 from there, and as many as it has PartLeastSize for once that is more.
int PartsForFileSize(int64_t size, int available);

// Makes the counter's part threads, so that it can count on up to parts threads (at most
// MaxCountParts). Call it on a thread that acts as the service: a thread takes its defaults from
// the token of the thread that makes it. Returns the threads the counter can count on now; a
// thread that cannot be made leaves fewer.
int PrepareDiskCounter(DiskCounter* counter, int parts);

// Counts the spaces of an open disk file, read as text mode reads it, from its start (the handle's
// position must be there, as after its open) up to its first 0x1A: below PartsFrom on the calling
// thread alone, from there on shared with as many part threads as the counter has and the size
// pays for, each on a handle of its own. The file is the caller's and stays open. On
// CountReadError *spaces holds the count up to the failing read. Each block is a step of
// progress; after each block every thread looks whether a Korvel client has given up the request
// (the progress's givenUp), and then the count stops with CountGivenUp.
CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces);
