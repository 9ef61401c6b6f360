#pragma once

// A worker's context: everything its file work writes into, handed down from the worker's entry
// to the open, the checks and the count.

#include "count/disk_count.h"
#include "count/stream_count.h"
#include "access/user_open.h"
#include "count/work_progress.h"

#include <windows.h>

// What one thread's file work writes into: the count's blocks and part threads, a stream's block,
// and the descriptor that the access check reads, all off the thread's small stack (thread_start.h).
// A request's file work runs on a worker thread (worker_pool.h) that may be left behind in a call
// that never returns; with a context of its own, it shares nothing with the workers that serve on,
// even when its call returns at last.
struct WorkerContext {
    DiskCounter counter;
    StreamCounter stream;
    UserOpenSpace open;
    WorkProgress progress;
};
