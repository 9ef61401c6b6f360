#pragma once

// The pool of workers that do a request's file work: the path's judgement, the open, the count.

#include "count/count_result.h"
#include "protocol.h"
#include "access/refusal.h"
#include "threads/call_watchdog.h"

#include <windows.h>

#include <cstdint>

// A request's file work (the path's judgement, the open as the session's user, the handle's
// checks, the count and the close) runs on a worker thread, handed to it inside the process, while
// the request thread logs the request and then waits for the work. Some calls cannot be cut short:
// Wine reads a disk file in the process itself, so a read whose data a user-mode file system never
// brings (a cloud placeholder, a FUSE file) cannot be cancelled, and under Wine the access check
// reads the file's descriptor the same way. The request thread waits only as long as the work
// makes progress; work that makes none for FileWorkIdleLimitMs is left behind on its worker, the
// request ends as a failed read, and the next request goes to another worker. A worker left
// behind serves again once its call returns. The workers are made as needed and kept, so a request
// pays no thread start; each has a work space of its own (worker_context.h).


// One worker serves; at most this many more may be left behind at once. With that many left
// behind, a request is refused (NoFreeWorker) until one of their calls returns.
constexpr int MaxWorkersLeftBehind = 3;

// A worker thread of the pool, with the file work it was handed.
struct Worker;

// Hands path's file work to a free worker, which starts at once, and gives back that worker for
// FinishFileWork; nullptr when every worker is left behind or no thread starts.
Worker* StartFileWork(const char* path);

// Waits for the file work that StartFileWork handed to worker: its result, the count and, on
// CountCantOpen, why (NoFreeWorker for a nullptr worker). Work left behind comes back as
// CountReadError.
CountResult FinishFileWork(Worker* worker, int64_t* spaces, Refusal* refusal);

// The service stops: the work in hand is left behind, to end at its next step (a block of a disk
// file, a read of a pipe), and every FinishFileWork from now on comes back at once as
// CountStopped, whatever the work came to.
void StopFileWork();
