#pragma once

#include "space_count.h"

#include <windows.h>

// Counts the spaces of an open pipe or device and closes it. It keeps the runtime's own text-mode
// reading, since their end of data differs from a disk file's. Each read is watched (see
// request_watch.h): one that the watch ends, or the request's time running out, ends the count with
// CountReadError. Call it within BeginWatchedRequest.
CountResult CountStream(HANDLE file, int64_t* spaces);
