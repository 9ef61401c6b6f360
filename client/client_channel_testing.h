#pragma once

// For tests and the reliability suite only: clients that break the protocol on purpose.

#include "client_channel.h"

// Writes size raw bytes at offset 0 of the region and signals: for testing what the service
// makes of requests no well-behaved client sends. Waits for the reply as ExchangeRequest does.
ClientResult ExchangeRawRequest(ClientChannel* client, const void* bytes, size_t size,
                                char* reply, size_t replySize, DWORD timeoutMs);

// For testing a client that dies between writing its request and signalling it: takes the turn
// and writes path as an exchange does, then returns holding the turn, with nothing signalled.
ClientResult WriteRequestUnsignalled(ClientChannel* client, const char* path, DWORD timeoutMs);
