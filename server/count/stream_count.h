#pragma once

// Counting a pipe or device through the C runtime's text mode.

#include "count_result.h"
#include "work_progress.h"

#include <windows.h>

#include <cstdint>

// Counts the spaces of an open pipe or device. It keeps the runtime's own text-mode reading,
// since their end of data differs from a disk file's. Each read is watched (see call_watchdog.h):
// one that the watch ends, or the request's time running out, ends the count with CountReadError.
// Call it within BeginWatchedRequest. The handle is the caller's and stays open.
// Each read is a step of progress.
CountResult CountStream(WorkProgress* progress, HANDLE file, int64_t* spaces);
