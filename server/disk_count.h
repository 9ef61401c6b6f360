#pragma once

#include "space_count.h"

#include <windows.h>

// Counts the spaces of an open disk file up to its first 0x1A and closes it: below TwoHalvesFrom
// on the calling thread alone, from there on in two halves at once, the second on a thread of its
// own, where the processor has two cores.
CountResult CountDiskFile(HANDLE file, int64_t* spaces);

// The count of an open disk file on the calling thread alone, in CountBlockSize blocks from its
// current position; the file stays open.
CountResult CountDiskFileInOneThread(HANDLE file, int64_t* spaces);

// The count of an open disk file in two halves at once, whatever its size; the file stays open.
CountResult CountDiskFileInTwoHalves(HANDLE file, int64_t* spaces);
