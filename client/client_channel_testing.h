#pragma once

// For tests and the reliability suite only: clients that break the protocol on purpose.

#include "client_channel.h"

// Writes size raw bytes at offset 0 of the region and signals: for testing what the service
// makes of requests no well-behaved client sends. Waits for the reply as ExchangeRequest does.
ClientResult ExchangeRawRequest(ClientChannel* client, const void* bytes, size_t size,
                                char* reply, size_t replySize, DWORD timeoutMs);

// For testing a client that dies while it writes its request: takes the turn and goes through
// the steps of an exchange up to and including step, then returns holding the turn. A kill
// cannot be placed between the steps from outside, so the test ends the process here.
enum ClientWriteStep {
    ClientTurnTaken,     // the turn, nothing written
    ClientNumberMarked,  // the request's number taken, marked as being written
    ClientTextWritten,   // its path written after it
    ClientNumberWritten, // its number set: the request is whole, and not signalled
    ClientSignalled,     // signalled: the service may take it
};
ClientResult WriteRequestUpTo(ClientChannel* client, const char* path, ClientWriteStep step, DWORD timeoutMs);
