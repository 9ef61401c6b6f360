#pragma once

#include "space_count.h"

#include <windows.h>

// Counts the spaces of an open pipe or device and closes it. It keeps the runtime's own text-mode
// reading, since their end of data differs from a disk file's; a read that brings nothing for
// 5 seconds ends the count with CountReadError.
CountResult CountStream(HANDLE file, int64_t* spaces);
