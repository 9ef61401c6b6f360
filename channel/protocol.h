#pragma once

// The exchange protocol shared by the service and its clients. A client writes a NUL-terminated
// path at offset 0 of the region and signals the request event; the service writes its reply over
// it and signals the reply event.

#include <windows.h>

#include <cstddef>
#include <cstring>

// The clients run in terminal session 1, and the service makes the objects in its namespace.
constexpr ULONG ChannelSessionId = 1;

constexpr char SendEventName[] = "Session\\1\\$MylEventSendName$";
constexpr char RecvEventName[] = "Session\\1\\$MylEventRecvName$";
constexpr char RegionName[] = "Session\\1\\$MyFileShareName$";
// The protocol has one region and no client identity, so clients take turns through this mutex:
// an exchange holds it from writing the request to reading the reply. The service makes it with
// the others, owned by LocalSystem, so that nobody else can take the name first.
constexpr char TurnMutexName[] = "Session\\1\\KorvelClientTurn";

// The same objects as a client in session 1 names them.
constexpr char ClientSendEventName[] = "$MylEventSendName$";
constexpr char ClientRecvEventName[] = "$MylEventRecvName$";
constexpr char ClientRegionName[] = "$MyFileShareName$";
constexpr char ClientTurnMutexName[] = "KorvelClientTurn";

// Whether a service name is "Session\<ChannelSessionId>\" followed by the client's name.
constexpr bool InChannelSession(const char* name, const char* clientName)
{
    const char prefix[] = "Session\\";
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        if (name[i] != prefix[i])
            return false;
    }
    name += sizeof prefix - 1;
    if (*name++ != static_cast<char>('0' + ChannelSessionId) || *name++ != '\\')
        return false;
    for (; *name && *name == *clientName; ++name, ++clientName) {
    }
    return *name == *clientName;
}
static_assert(ChannelSessionId < 10 && InChannelSession(SendEventName, ClientSendEventName) &&
              InChannelSession(RecvEventName, ClientRecvEventName) && InChannelSession(RegionName, ClientRegionName) &&
              InChannelSession(TurnMutexName, ClientTurnMutexName));

// What a client may do with each object: exactly what the exchange needs.
constexpr DWORD ClientEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD ClientRegionAccess = FILE_MAP_READ | FILE_MAP_WRITE;
// READ_CONTROL: a client reads the mutex's owner, to know that the service made it.
constexpr DWORD ClientTurnAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;

constexpr unsigned long RegionSize = 100;

// The service reads a request into a buffer of this size, NUL included, and a reply fits in it
// too, although the region would hold more.
constexpr size_t MessageSize = 80;

// So a request path holds at most this many characters.
constexpr size_t MaxPathLength = MessageSize - 1;

// Every error reply starts with this text; any other reply is the count in decimal digits.
constexpr char ErrorReplyPrefix[] = "(Server)Can't open ";

// Whether the request at offset 0 may have been signalled, kept by the clients in the region's
// last four bytes: the service answers in the first MessageSize bytes, and the bytes after a
// request carry no meaning for its exchange. A client clears the mark before it writes its request
// and sets it just before it signals, so a request found without the mark was never sent. The
// mark is one value of 2^32, so that bytes that a program which ignores the protocol scribbled
// over the region do not pass for it. A service that starts on a region made before it reads the
// mark, to answer a request that the service before it took and never answered.
constexpr size_t SentMarkOffset = RegionSize - sizeof(LONG);
static_assert(SentMarkOffset >= MessageSize && SentMarkOffset % sizeof(LONG) == 0);
constexpr LONG SentMark = 0x4B52564C; // "LVRK"
constexpr LONG NotSent = 0;

// Whether the request's client still waits for its reply, kept by the clients in the four bytes
// before the sent mark: a client clears it before it writes its request and sets it when its time
// limit passes before the reply comes. The service looks at it between the blocks of a count and
// ends a request that nobody waits for any more, so that a client which gave up on a long count
// holds nobody after it.
constexpr size_t GivenUpMarkOffset = SentMarkOffset - sizeof(LONG);
static_assert(GivenUpMarkOffset >= MessageSize);
constexpr LONG GivenUpMark = 0x50555647; // "GVUP"
constexpr LONG NotGivenUp = 0;

// When the request's client stops waiting, kept by the clients in the four bytes before the
// given-up mark as a GetTickCount value: the time its limit passes, written before the sent mark,
// and once the request is given up, the time it was. A client that finds a request owed its reply
// after that time, without the given-up mark, finds one whose client died before it could give up:
// it gives it up for it. Once given up, a request that the service has in hand is answered within
// GivenUpAnsweredWithinMs (a pipe's read runs at most to a request's 30 s limit, work that makes no
// progress is left behind after 6 s, and a disk file's count stops at the next block). No reply by
// then means that the service never had it: its client died between the sent mark and the signal,
// and the request is owed nothing.
constexpr size_t WaitEndOffset = GivenUpMarkOffset - sizeof(LONG);
static_assert(WaitEndOffset >= MessageSize);
constexpr DWORD GivenUpAnsweredWithinMs = 40000;

// After an exchange the region holds its reply: decimal digits or the error text. Anything else
// (but the empty region of a new channel) is a request whose reply has not been written yet.
inline bool IsPendingRequest(const char* region)
{
    size_t length = strnlen(region, MessageSize);
    if (length == 0 || strncmp(region, ErrorReplyPrefix, sizeof ErrorReplyPrefix - 1) == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (region[i] < '0' || region[i] > '9')
            return true;
    }
    return false;
}

