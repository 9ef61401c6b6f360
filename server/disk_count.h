#pragma once

#include "count_result.h"
#include "work_progress.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The size of the blocks a disk file is read in: small enough to stay in a core's own cache
// between the copy that ReadFile makes and the count.
constexpr size_t CountBlockSize = 256 << 10;

// From this size on, a disk file is counted in two halves at once, on two threads. Below it the
// handover to the second thread costs more than the half it saves.
constexpr size_t TwoHalvesFrom = 8 << 20;

// What counting one part of a file found.
struct PartCount {
    int64_t spaces;
    bool ctrlZ;   // the part holds a 0x1A: the file's text ends there
    bool failed;  // a read failed before the part's end
    bool givenUp; // the count was told to stop before the part's end
};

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
    volatile LONG stop; // the first half found a 0x1A, or was told to stop: the second one stops
    WorkProgress* progress; // the work's, which the second half's blocks count as steps too
};

// The memory that counts write into: the blocks the two halves read, and the second half. Each
// thread that counts requests' files has one of its own (in its worker's context, work_space.h),
// so that a thread left behind in a read that never ends shares nothing with the one that serves
// on.
struct DiskCounter {
    alignas(64) char blocks[2][CountBlockSize];
    SecondHalf second;
};

// Counts the spaces of an open disk file, read as text mode reads it, from its current position
// up to its first 0x1A: below TwoHalvesFrom on the calling thread alone, from there on in two
// halves at once, the second on a thread of its own, where the processor has two cores. The file
// is the caller's and stays open. On CountReadError *spaces holds the count up to the failing
// read. Each block is a step of progress; between blocks it looks whether a Korvel client has
// given up the request (RequestGivenUp), and then stops with CountGivenUp.
CountResult CountDiskFile(DiskCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces);
