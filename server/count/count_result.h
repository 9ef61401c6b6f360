#pragma once

// What a request's file work came to.

#include <cstdint>

// What counting a request's file came to.
enum CountResult : int32_t {
    CountOk = 0,
    CountCantOpen = -1,  // not opened: the open failed or was refused (a Refusal says which)
    CountReadError = -2, // a read failed before the end of the data, or took too long
    CountGivenUp = -3,   // the request's client stopped waiting for it before the count was done
    CountStopped = -4,   // the service stopped before the count was done: nobody gets its reply
};
