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
// The Korvel clients' own exchange (client/client_channel.h) beside the plain one, so that
// nothing of it is left where a plain client could leave it stale: a Korvel client signals its
// own request event and waits on its own reply event, and the service, which makes both, knows
// by the event that woke it whose request it serves. The idle event (manual-reset, which clients
// may only wait on) is set while the service has no request in hand, of either kind.
constexpr char KorvelRequestEventName[] = "Session\\1\\KorvelRequest";
constexpr char KorvelReplyEventName[] = "Session\\1\\KorvelReply";
constexpr char IdleEventName[] = "Session\\1\\KorvelServiceIdle";

// The same objects as a client in session 1 names them.
constexpr char ClientSendEventName[] = "$MylEventSendName$";
constexpr char ClientRecvEventName[] = "$MylEventRecvName$";
constexpr char ClientRegionName[] = "$MyFileShareName$";
constexpr char ClientTurnMutexName[] = "KorvelClientTurn";
constexpr char ClientKorvelRequestEventName[] = "KorvelRequest";
constexpr char ClientKorvelReplyEventName[] = "KorvelReply";
constexpr char ClientIdleEventName[] = "KorvelServiceIdle";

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
              InChannelSession(TurnMutexName, ClientTurnMutexName) &&
              InChannelSession(KorvelRequestEventName, ClientKorvelRequestEventName) &&
              InChannelSession(KorvelReplyEventName, ClientKorvelReplyEventName) &&
              InChannelSession(IdleEventName, ClientIdleEventName));

// What a client may do with each object: exactly what the exchange needs.
constexpr DWORD ClientEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD ClientRegionAccess = FILE_MAP_READ | FILE_MAP_WRITE;
// READ_CONTROL: a client reads the mutex's owner, to know that the service made it.
constexpr DWORD ClientTurnAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
// A Korvel client signals its request, waits on its reply (and resets a late one), and waits on
// the idle event; READ_CONTROL for each, to read that the service made it.
constexpr DWORD ClientKorvelRequestAccess = EVENT_MODIFY_STATE | READ_CONTROL;
constexpr DWORD ClientKorvelReplyAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;
constexpr DWORD ClientIdleAccess = SYNCHRONIZE | READ_CONTROL;

constexpr unsigned long RegionSize = 100;

// The service reads a request into a buffer of this size, NUL included, and a reply fits in it
// too, although the region would hold more.
constexpr size_t MessageSize = 80;

// So a request path holds at most this many characters.
constexpr size_t MaxPathLength = MessageSize - 1;

// Every error reply starts with this text; any other reply is the count in decimal digits.
constexpr char ErrorReplyPrefix[] = "(Server)Can't open ";

// Whether the Korvel client whose request is in hand still waits for its reply, kept by that
// client in the region's last four bytes: it clears the mark before it writes its request and sets
// it when its time limit passes before the reply comes. The service looks at it between the
// blocks of a disk file's count, for a Korvel request alone, and ends one that nobody waits for any
// more. A plain client's request is never judged by it: whatever an earlier client left after the
// NUL carries no meaning for the exchange. The mark is one value of 2^32, so that bytes that a
// program which ignores the protocol scribbled over the region do not pass for it.
constexpr size_t GivenUpMarkOffset = RegionSize - sizeof(LONG);
static_assert(GivenUpMarkOffset >= MessageSize && GivenUpMarkOffset % sizeof(LONG) == 0);
constexpr LONG GivenUpMark = 0x50555647; // "GVUP"
constexpr LONG NotGivenUp = 0;

// A region that holds a request text at an idle service holds one that a plain client has just
// signalled, which the service is about to take, or one whose writer never signalled it (it died
// in between). A Korvel client leaves such a text alone for this long before it writes over it.
constexpr DWORD UnsignalledRequestGraceMs = 1000;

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

