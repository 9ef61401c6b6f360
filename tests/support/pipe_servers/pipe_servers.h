#pragma once

// Named-pipe servers that behave as a slow, silent or broken peer would, for requests that name
// them: the tests' helper process and the reliability suite serve them to the service.

#include <windows.h>

// A pipe instance for one reader, made before the request that names it, so that the service finds
// it there.
HANDLE CreateServedPipe(const char* name);

// The manual-reset event that ends a "gated" pipe's wait: a test sets it when it has seen what it
// means to see while the pipe is still being read.
constexpr char PipeGateName[] = "Local\\korvel-pipe-gate";

// Waits for the reader, then: "cut" sends "a b " and disconnects it; "slow" sends "a b " after half
// a second; "trickle" sends a space a second for 7 s, "drip" for 45 s; "silent" sends nothing for a
// minute; "gated" sends an "x" every half second until PipeGateName is set (25 s at most), then
// seven spaces. Then closes the pipe. False for an unknown mode.
bool ServePipe(HANDLE pipe, const char* mode);

// ServePipe(pipe, "slow"), as a thread's function.
DWORD WINAPI ServePipeSlowly(void* pipe);
