#include "space_count.h"

#include <cstdio>

CountResult CountFileSpaces(const char* path, int64_t* spaces)
{
    *spaces = 0;
    // "rt": read only, shared with other readers and writers, never created.
    FILE* file = fopen(path, "rt");
    if (!file)
        return CountCantOpen;

    int c;
    while ((c = fgetc(file)) != EOF) {
        if (c == ' ')
            ++*spaces;
    }
    // fgetc returns EOF for a failed read too, but then sets the error indicator instead of the
    // end-of-file one.
    CountResult result = ferror(file) ? CountReadError : CountOk;
    fclose(file);
    return result;
}
