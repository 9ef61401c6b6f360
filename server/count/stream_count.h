#pragma once

// Counting a pipe or device through the C runtime's text mode.

#include "count/count_result.h"
#include "count/work_progress.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// A stream is read in blocks of this size: one read of a pipe or device brings at most a block.
constexpr size_t StreamBlockSize = 64 << 10;

// The block a stream's reads go into. Each thread that counts requests' files has one of its own,
// in its worker's context, beside its disk counter: on the thread's stack it would take more than
// the whole of a small reservation (thread_start.h).
struct StreamCounter {
    char block[StreamBlockSize];
};

// Counts the spaces of an open pipe or device, read into counter's block. It keeps the runtime's
// own text-mode reading, since their end of data differs from a disk file's. Each read is watched
// (see call_watchdog.h): one that the watch ends, or the request's time running out, ends the count
// with CountReadError. Call it within BeginWatchedRequest. The handle is the caller's and stays
// open. Each read is a step of progress.
CountResult CountStream(StreamCounter* counter, WorkProgress* progress, HANDLE file, int64_t* spaces);
