#pragma once

#include "space_count.h"

#include <windows.h>

// Counts the spaces of an open disk file up to its first 0x1A and closes it: below ReadAheadFrom on
// the calling thread alone, from there on with the next block read ahead on a second thread.
CountResult CountDiskFile(HANDLE file, int64_t* spaces);
