#pragma once

// A request's log lines and reply: what the loop writes around the file work of a request.

#include "protocol.h"

#include <cstdint>

struct Worker;

// Answers one request: the space count of the file named by str in decimal, or
// "(Server)Can't open <path>!". Writes the request's log line and copies the reply, at most
// MessageSize bytes with its NUL, to reply. started is the worker that StartFileWork(str) handed
// the request's file work to while the request was logged (worker_pool.h), or nullptr: the work
// is handed over now.
void ServeRequest(const char* str, Worker* started, char* reply);

// Writes the request's path as its own log line, with control bytes escaped.
void LogRequestPath(const char* str);

// Answers a request too long for the path buffer without opening anything: the error reply for
// its text, cut to fit, and the same line in the log, with control bytes escaped.
void RefuseOverlongRequest(const char* str, char* reply);
