#pragma once

// The count of spaces in a block of bytes, as text mode reads a disk file.

#include <cstddef>
#include <cstdint>

// Adds the bytes 0x20 of bytes[0, size) that come before the first 0x1A to *spaces. Returns true
// when a 0x1A was found, which ends a disk file's text: text mode reads a disk file's data up to
// its first 0x1A, and reads CR LF as LF, which leaves the count of 0x20 unchanged.
bool CountSpacesBeforeCtrlZ(const char* bytes, size_t size, int64_t* spaces);
