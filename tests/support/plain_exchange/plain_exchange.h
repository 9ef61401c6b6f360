#pragma once

// The plain exchange, as a client that knows nothing but it does it: the path and its NUL at
// offset 0 of the region, the request event signalled, the reply event waited for, the reply read
// at offset 0. No turn, no number, no give-up.

#include <windows.h>

#include <cstddef>

struct PlainChannel {
    HANDLE sendEvent;
    HANDLE recvEvent;
    HANDLE mapping;
    char* view;
};

// Opens the three objects with a client's rights. Returns false, with GetLastError's code, when
// one cannot be opened.
bool OpenPlainChannel(PlainChannel* plain);
void ClosePlainChannel(PlainChannel* plain);

// Writes path and its NUL at offset 0 and signals the request event.
void SendPlainRequest(PlainChannel* plain, const char* path);

// Waits for the reply event (INFINITE for no limit) and copies the reply at offset 0, cut to
// replySize. Returns false when no reply came in time.
bool ReadPlainReply(PlainChannel* plain, DWORD timeoutMs, char* reply, size_t replySize);
