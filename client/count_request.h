#pragma once

// Asking the service for one file's count, as the client command and KorvelClient.dll both do:
// the same path rules and the same results, from one piece of code.

#include "client_channel.h"
#include "korvel_client.h"
#include "protocol.h"

#include <windows.h>

#include <cstdint>

struct CountRequest {
    char fullPath[MAX_PATH]; // the path as sent: relative paths made full
    char reply[RegionSize];  // the service's reply, on KORVEL_OK and KORVEL_NOT_COUNTED
    int64_t spaces;          // on KORVEL_OK
};

// Resolves path against the current folder, since the service would resolve a relative path
// against its own, sends it over client and reads the reply. Returns a KORVEL_ result code.
int RequestCount(ClientChannel* client, const char* path, DWORD timeoutMs, CountRequest* request);
