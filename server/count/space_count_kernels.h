#pragma once

// The counting kernels, one for each instruction set.

#include <cstddef>
#include <cstdint>

// The counting kernels behind CountSpacesBeforeCtrlZ, one per instruction set; it picks the best
// the processor has. Each adds the bytes 0x20 before the first 0x1A to *spaces and returns true
// when it found a 0x1A. CountAvx2 and CountAvx512 may run only where the processor has AVX2 and
// AVX-512BW.
bool CountScalar(const char* bytes, size_t size, int64_t* spaces);
bool CountSse2(const char* bytes, size_t size, int64_t* spaces);
bool CountAvx2(const char* bytes, size_t size, int64_t* spaces);
// The AVX2 kernel that CountAvx2 replaced, which tests for 0x1A at every step of four vectors.
bool CountAvx2Stepwise(const char* bytes, size_t size, int64_t* spaces);
bool CountAvx512(const char* bytes, size_t size, int64_t* spaces);
