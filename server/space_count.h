#pragma once

#include "path_check.h"

#include <cstddef>
#include <cstdint>

// Outcome of counting the spaces of one file.
enum CountResult : int32_t {
    CountOk = 0,
    CountCantOpen = -1,  // the file could not be opened for reading
    CountReadError = -2, // a read failed before the end of the data, or took too long
    CountRefused = -3,   // what the open reached is not a local file, pipe or DOS device
};

// Counts the bytes 0x20 in the file named by path, read as the C runtime's text mode reads it:
// the data of a disk file ends at the first 0x1A byte, and CR LF reads as LF. On CountOk the count
// is in *spaces; on CountReadError *spaces holds the count up to the failing read. Opens what
// fopen(path, "rt") opens, and nothing else; the open and the reads of a pipe or device are under
// the limits of request_watch.h. On CountRefused, *refusal (when given) says what the handle
// showed. Not reentrant: it reads through one fixed buffer.
CountResult CountFileSpaces(const char* path, int64_t* spaces, PathKind* refusal = nullptr);

// Adds the bytes 0x20 of bytes[0, size) that come before the first 0x1A to *spaces. Returns true
// when a 0x1A was found, which ends a disk file's text.
bool CountSpacesBeforeCtrlZ(const char* bytes, size_t size, int64_t* spaces);

// The size of the blocks a disk file is read in.
constexpr size_t CountBlockSize = 256 << 10;

// From this size on, a disk file is read ahead on a second thread, in blocks of ReadAheadBlockSize,
// while the service thread counts. Below it the handovers save nothing (measured under Wine: equal
// at 4 MiB, 0.6 of the time at 16 MiB, 0.86 at 1 GiB).
constexpr size_t ReadAheadFrom = 4 << 20;
constexpr size_t ReadAheadBlockSize = 1 << 20;
