#include "space_count.h"

#include <cstdio>

namespace {

// Read in blocks: the runtime's text translation gives the same bytes to fread as to one fgetc
// after another, at a fraction of the per-call cost.
constexpr size_t ReadBlockSize = 64 * 1024;

int64_t CountSpaceBytes(const char* bytes, size_t size)
{
    int64_t spaces = 0;
    for (size_t i = 0; i < size; ++i)
        spaces += bytes[i] == ' ';
    return spaces;
}

} // namespace

CountResult CountFileSpaces(const char* path, int64_t* spaces)
{
    *spaces = 0;
    // "rt": read only, shared with other readers and writers, never created.
    FILE* file = fopen(path, "rt");
    if (!file)
        return CountCantOpen;

    char block[ReadBlockSize];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0)
        *spaces += CountSpaceBytes(block, got);
    // A short read is the end of the data, or a failed read: only the latter sets the error flag.
    CountResult result = ferror(file) ? CountReadError : CountOk;
    fclose(file);
    return result;
}
