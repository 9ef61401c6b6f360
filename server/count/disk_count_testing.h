#pragma once

// For tests and the benchmark only: the count in a given number of parts, whatever the file's
// size and the machine's processors, so that one thread (1), the two halves that the parts replaced
// (2) and any number of parts can be set side by side.

#include "disk_count.h"

// Counts the open file from its start in parts parts at once (at most MaxCountParts), making the
// counter's part threads first. The file stays open.
CountResult CountDiskFileInParts(DiskCounter* counter, HANDLE file, int parts, int64_t* spaces);
