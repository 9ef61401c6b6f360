#pragma once

#include <windows.h>

#include <cstdint>

// The service's side of the exchange channel: two named events and the named region.
struct Channel {
    HANDLE sendEvent; // request ready: signalled by the client
    HANDLE recvEvent; // reply ready: signalled by the service
    HANDLE mapping;   // the exchange region
    char* view;       // the region, mapped read/write
};

extern Channel channel;

// Creates (or opens, when the names exist) the objects, protects and maps them.
// Returns 0, or -1 (an event failed), -2 (the region failed), -3 (the map failed).
int32_t InitServer();

// Releases whatever InitServer created, each once, and logs that it did.
void CloseKernelObjects();
