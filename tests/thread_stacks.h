#pragma once

// The depth of each of the service's threads' stacks, measured under Wine, which gives every thread
// 1 MiB whatever its reservation (thread_start.h): each thread that the service starts is started
// here instead, its stack painted below its entry, and read back later for the deepest point that
// the thread's calls have reached.

#include <windows.h>

#include <string>
#include <vector>

// Every thread that the service starts from now on has its stack painted. Call it before the
// service starts any.
void PaintThreadStacks();

// One thread that the service started, and how deep its stack has gone so far.
struct ThreadStackDepth {
    std::string name;   // what the service called the thread
    SIZE_T reservation; // what it asked for
    SIZE_T deepest;     // the deepest point so far, in bytes from the stack's top
    bool pastPaint;     // it went below the painted part, deeper still than deepest
};

// The threads started since PaintThreadStacks, with their deepest points so far (at its end, for
// a thread that has ended).
std::vector<ThreadStackDepth> ThreadStackDepths();

// Prints each thread's depth beside its reservation and expects every one to have used at most
// half of it: Windows' own calls may take more stack than Wine's, and the last pages of a
// reservation are the guard's. The paint shows what was written; a frame's stack probe only reads,
// but no product frame is larger than the build's frame limit (16 KiB), so a probe past the
// reservation's end comes with writes past its half.
void ExpectThreadStacksWithinHalfTheirReservations();
