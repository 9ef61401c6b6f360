#pragma once

// For tests and the benchmark only: the two ways CountDiskFile counts, each on its own, whatever
// the file's size. The file stays open.

#include "disk_count.h"

// On the calling thread alone, in CountBlockSize blocks from its current position.
CountResult CountDiskFileInOneThread(DiskCounter* counter, HANDLE file, int64_t* spaces);

// In two halves at once.
CountResult CountDiskFileInTwoHalves(DiskCounter* counter, HANDLE file, int64_t* spaces);
