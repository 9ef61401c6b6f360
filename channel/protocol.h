#pragma once

// The exchange protocol shared by the service and its clients. A client writes a NUL-terminated
// path at offset 0 of the region and signals the request event; the service writes its reply over
// it and signals the reply event.

#include <cstddef>

// The service creates the objects in terminal session 1, where the clients run.
constexpr char SendEventName[] = "Session\\1\\$MylEventSendName$";
constexpr char RecvEventName[] = "Session\\1\\$MylEventRecvName$";
constexpr char RegionName[] = "Session\\1\\$MyFileShareName$";

// The same objects as a client in session 1 names them.
constexpr char ClientSendEventName[] = "$MylEventSendName$";
constexpr char ClientRecvEventName[] = "$MylEventRecvName$";
constexpr char ClientRegionName[] = "$MyFileShareName$";

constexpr unsigned long RegionSize = 100;

// The service reads a request into a buffer of this size, NUL included, and a reply fits in it
// too, although the region would hold more.
constexpr size_t MessageSize = 80;

// So a request path holds at most this many characters.
constexpr size_t MaxPathLength = MessageSize - 1;

// Every error reply starts with this text; any other reply is the count in decimal digits.
constexpr char ErrorReplyPrefix[] = "(Server)Can't open ";
