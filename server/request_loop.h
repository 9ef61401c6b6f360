#pragma once

// The request loop, which serves the channel's requests one at a time.

#include <cstdint>

// Serves requests on the channel until a wait fails or StopServer is called. Returns 0.
int32_t RunServer();

// Tells the loop to end, from any thread, and returns once it no longer waits and has finished the
// request in hand, or that request has had two seconds: one whose file work takes longer (or never
// ends) is given up, its work stopped at its next step, with no line and no reply. The loop logs
// nothing more after this but a finished request's "Send responce!", and never touches the
// channel once CloseKernelObjects has released it.
void StopServer();

// True once StopServer has been called: a return of RunServer was then caused by the stop.
bool ServerStopRequested();
