#pragma once

#include "count_result.h"
#include "protocol.h"
#include "refusal.h"

#include <cstdint>

// Starts the file work of the request str on a worker (file_work.h), so that it goes on while the
// loop logs the request; ServeRequest then finishes it.
void StartRequest(const char* str);

// Answers one request: the space count of the file named by str in decimal, or
// "(Server)Can't open <path>!". Writes the request's log line and copies the reply, at most
// MessageSize bytes with its NUL, to reply. Finishes the work that StartRequest started for str,
// or does it all.
void ServeRequest(const char* str, char* reply);

// The work of a request without its log line and reply: judges the path, opens the file as the
// session's user, counts its spaces as text mode reads them and closes it, on a worker. On CountOk
// the count is in *spaces; on CountCantOpen, *refusal says why the file was refused (NotRefused:
// the open failed). One request at a time.
CountResult CountRequestedFile(const char* path, int64_t* spaces, Refusal* refusal);

// Writes the request's path as its own log line, with control bytes escaped.
void LogRequestPath(const char* str);

// Answers a request too long for the path buffer without opening anything: the error reply for
// its text, cut to fit, and the same line in the log, with control bytes escaped.
void RefuseOverlongRequest(const char* str, char* reply);
