#pragma once

#include "protocol.h"

// Answers one request: the space count of the file named by str in decimal, or
// "(Server)Can't open <path>!". Writes the request's log line and copies the reply, at most
// MessageSize bytes with its NUL, to reply.
void ServeRequest(const char* str, char* reply);

// Forms the error reply for path into reply (MessageSize bytes), cut to fit.
void FormatCantOpenReply(const char* path, char* reply);

// Writes the request's path as its own log line, with control bytes escaped.
void LogRequestPath(const char* str);

// Answers a request too long for the path buffer without opening anything: the error reply for
// its text, cut to fit, and the same line in the log, with control bytes escaped.
void RefuseOverlongRequest(const char* str, char* reply);
