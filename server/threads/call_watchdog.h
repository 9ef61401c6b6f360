#pragma once

// Time limits on the calls of a request that another user can make wait.

#include "time_limits.h"

#include <windows.h>

// Time limits on the calls of a request that another user can make wait: the open (an oplock on
// the file holds it until its owner lets go) and each read of a pipe or device. A watchdog thread
// cancels such a call with CancelSynchronousIo, which then fails with ERROR_OPERATION_ABORTED.

// A watched call ends after WatchedCallIdleLimitMs without progress, and no watched call of a
// request goes on past WatchedRequestLimitMs from its start (time_limits.h).

// Starts the watch of a request on the calling thread. Returns false when the watchdog cannot
// run; the request must then not make any call that could wait without bound.
bool BeginWatchedRequest();

// Marks a call that may wait as under way. Returns false, marking nothing, once the request has
// used up its time: the call must not be made.
bool BeginWatchedCall();

// Marks the call as over; from here on nothing of the thread is cancelled.
void EndWatchedCall();

