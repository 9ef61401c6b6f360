#pragma once

// For tests and the benchmark only: the count on a given number of threads, whatever the file's
// size and the machine's processors, so that one thread (1), two and any number can be set side
// by side, and the reads made at an offset instead of after a seek.

#include "count/disk_count.h"

// Counts the open file from its start on parts threads at once (at most MaxCountParts), making the
// counter's part threads first. With readAtOffset each read names its offset (an OVERLAPPED on the
// synchronous handle) instead of following a seek. progress may be nullptr. The file stays open.
CountResult CountDiskFileOnThreads(DiskCounter* counter, HANDLE file, int parts, int64_t* spaces,
                                 bool readAtOffset = false, WorkProgress* progress = nullptr);
