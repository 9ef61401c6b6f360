#pragma once

#include "count_result.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The size of the blocks a disk file is read in: small enough to stay in a core's own cache
// between the copy that ReadFile makes and the count.
constexpr size_t CountBlockSize = 256 << 10;

// From this size on, a disk file is counted in two halves at once, on two threads. Below it the
// handover to the second thread costs more than the half it saves.
constexpr size_t TwoHalvesFrom = 8 << 20;

// Counts the spaces of an open disk file, read as text mode reads it, from its current position
// up to its first 0x1A: below TwoHalvesFrom on the calling thread alone, from there on in two
// halves at once, the second on a thread of its own, where the processor has two cores. The file
// is the caller's and stays open. On CountReadError *spaces holds the count up to the failing
// read. Between blocks it looks whether the request's client has given up (RequestGivenUp), and
// then stops with CountGivenUp.
CountResult CountDiskFile(HANDLE file, int64_t* spaces);
