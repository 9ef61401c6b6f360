#pragma once

// Counting a disk file's spaces as text mode reads it: in blocks, on one thread or in parts at once.

#include "count_result.h"
#include "work_progress.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The size of the blocks a disk file is read in: small enough to stay in a core's own cache
// between the copy that ReadFile makes and the count.
constexpr size_t CountBlockSize = 256 << 10;

// The most parts a file is counted in at once. A read from the page cache is a copy, bound by the
// memory's bandwidth well before a large machine's cores: past a handful of threads more parts add
// handovers and blocks, not speed (the bench's raw-read table shows where a machine stops gaining).
// Each part keeps a block of its own in every worker's counter.
constexpr int MaxCountParts = 8;

// A file is counted in two parts from PartsFrom on, and in one more part for each further
// PartLeastSize: a part costs a handle of its own and a handover to its thread, which a smaller
// part does not earn back (the bench's size table).
constexpr size_t PartsFrom = 16 << 20;
constexpr size_t PartLeastSize = 32 << 20;

// What counting one part of a file found.
struct PartCount {
    int64_t spaces;
    bool ctrlZ;   // the part holds a 0x1A: the file's text ends there
    bool failed;  // a read failed before the part's end
    bool givenUp; // the count was told to stop before the part's end
};

// A part that one of the counter's part threads counts, on a handle of the file of its own.
struct PartWork {
    HANDLE thread;
    CONDITION_VARIABLE handed; // wakes this part's thread alone
    HANDLE handle;             // the part's own handle of the file, which the counting thread makes
                               // and closes; nullptr: it could not, and counts the part itself
    HANDLE file;               // set while the part is handed over: the handle to count on
    LONGLONG length;           // negative: to the end of the file
    PartCount count;
};

// The memory that counts write into, and the part threads. Each thread that counts requests'
// files has one of its own (in its worker's context), so that a thread left behind in a read that
// never ends shares nothing with the one that serves on. Part 0 is the counting thread's own; the
// others go to part threads, which are made once, before the worker ever acts as a user, and then
// wait for the next large file. The counting thread makes each part's handle of the file as the
// user it acts as; the part threads, which act as the service, only read through them. Handing parts over takes an SRW lock and a condition variable for
// each thread, which stay inside the process.
struct DiskCounter {
    alignas(64) char blocks[MaxCountParts][CountBlockSize];
    SRWLOCK lock;
    CONDITION_VARIABLE partsDone;
    PartWork parts[MaxCountParts];
    int partThreads;          // parts[1 .. partThreads] have a thread
    int partsLeft;            // handed over and not yet counted
    volatile LONG textEndsAt; // the first part found to hold a 0x1A: the parts after it stop
    volatile LONG stop;       // a part was told to stop: every part stops
    WorkProgress* progress;   // the work's, whose steps every part's blocks count
};

// The parts that pay on this machine: one for each processor, at most MaxCountParts.
int CountPartsForThisMachine();

// The parts that a file of size bytes is counted in, where available parts can be: 1 below
// PartsFrom, 2 from there, and as many as it has PartLeastSize for once that is more.
int CountPartsFor(int64_t size, int available);

// Makes the counter's part threads, so that it can count in up to parts parts (at most
// MaxCountParts). Call it on a thread that acts as the service: a thread takes its defaults from
// the token of the thread that makes it. Returns the parts the counter can count in now; a thread
// that cannot be made leaves fewer.
int PrepareDiskCounter(DiskCounter* counter, int parts);

// Counts the spaces of an open disk file, read as text mode reads it, from its start up to its
// first 0x1A: below PartsFrom on the calling thread alone, from there on in as many parts at once
// as the counter has threads for and the size pays for, each part on a handle of its own. The file
// is the caller's and stays open. On CountReadError *spaces holds the count up to the failing
// read. Each block is a step of progress; between blocks every part looks whether a Korvel client
// has given up the request (RequestGivenUp), and then the count stops with CountGivenUp.
CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces);
