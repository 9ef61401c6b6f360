#pragma once

// What the count's tests share: a request's count without its lines, deterministic texts, and a
// write in place into a fixture.

#include "count/count_result.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The count of a request, as a worker does it, without its log line and reply.
CountResult CountFileSpaces(const char* path, int64_t* spaces);

// Deterministic text of spaces, letters, CR LF and tabs, with no 0x1A.
std::string Text(size_t size, uint32_t seed);

// text with its byte at made 0x1A.
std::string WithCtrlZAt(std::string text, size_t at);

// Writes bytes into the file at path at offset, in place.
bool WriteAt(const std::string& path, long long offset, const std::string& bytes);
