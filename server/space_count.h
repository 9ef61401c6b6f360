#pragma once

#include <cstdint>

// Outcome of counting the spaces of one file.
enum CountResult : int32_t {
    CountOk = 0,
    CountCantOpen = -1,  // the file could not be opened for reading
    CountReadError = -2, // a read failed before the end of the data
};

// Counts the bytes 0x20 in the file named by path, read as the C runtime's text mode reads it:
// the data of a disk file ends at the first 0x1A byte, and CR LF reads as LF. On CountOk the count
// is in *spaces; on CountReadError *spaces holds the count up to the failing read.
CountResult CountFileSpaces(const char* path, int64_t* spaces);
