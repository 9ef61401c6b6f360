#pragma once

// How far a request's file work has come, and whether anyone still waits for it.

#include <windows.h>

// How far a request's file work has come, which the request thread watches move (worker_pool.h),
// whether that thread still waits for it, and how to ask whether the request's client still does.
struct WorkProgress {
    volatile LONG steps;
    volatile LONG leftBehind;
    bool (*givenUp)(); // filled in by the worker pool; nullptr: nobody can give the work up
};

// Marks a step of the work as done and says whether to go on: false once the request thread has
// left the work behind (as the service's stop does too), and the work should then stop where it is. Without a progress to keep (a count
// outside a worker, in the tests and the benchmark), always true.
inline bool KeepWorking(WorkProgress* progress)
{
    if (!progress)
        return true;
    InterlockedIncrement(&progress->steps);
    return !progress->leftBehind;
}

// Whether the request's client has given it up: the work should then end as given up.
inline bool WorkGivenUp(const WorkProgress* progress)
{
    return progress && progress->givenUp && progress->givenUp();
}
