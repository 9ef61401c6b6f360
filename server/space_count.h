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
// fopen(path, "rt") opens, and nothing else, as the user of session 1 (session_user.h); the open
// and the reads of a pipe or device are under the limits of request_watch.h. On CountRefused,
// *refusal (when given) says why: no user is logged on, or what the handle showed. Not
// reentrant: it reads through fixed buffers.
CountResult CountFileSpaces(const char* path, int64_t* spaces, PathKind* refusal = nullptr);

// Adds the bytes 0x20 of bytes[0, size) that come before the first 0x1A to *spaces. Returns true
// when a 0x1A was found, which ends a disk file's text.
bool CountSpacesBeforeCtrlZ(const char* bytes, size_t size, int64_t* spaces);

// The size of the blocks a disk file is read in: small enough to stay in a core's own cache
// between the copy that ReadFile makes and the count.
constexpr size_t CountBlockSize = 256 << 10;

// From this size on, a disk file is counted in two halves at once, on two threads. Below it the
// handover to the second thread costs more than the half it saves.
constexpr size_t TwoHalvesFrom = 8 << 20;
