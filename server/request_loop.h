#pragma once

#include <cstdint>

// Serves requests on the channel until a wait fails or ShutdownServer is called. Returns 0.
int32_t RunServer();

// Ends the request loop's use of the channel and releases it with CloseKernelObjects, from any
// thread. Returns without waiting for a request whose file read is still in progress: that
// request's reply is then dropped, and the loop never touches the channel again.
void ShutdownServer();

// True once ShutdownServer has begun: a return of RunServer was then caused by the stop.
bool ServerShutdownRequested();
