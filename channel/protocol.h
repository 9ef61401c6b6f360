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
// The Korvel clients' own exchange (client/client_channel.h), on objects of its own beside the
// plain ones, so that neither kind of client ever writes where the other reads: a region laid out
// as KorvelRegion, its request and reply events, and a mutex through which the Korvel clients take
// turns. The service makes them all, owned by LocalSystem, after the plain ones.
constexpr char TurnMutexName[] = "Session\\1\\KorvelTurn";
constexpr char KorvelRequestEventName[] = "Session\\1\\KorvelRequestReady";
constexpr char KorvelReplyEventName[] = "Session\\1\\KorvelReplyReady";
constexpr char KorvelRegionName[] = "Session\\1\\KorvelRegion";

// The same objects as a client in session 1 names them.
constexpr char ClientSendEventName[] = "$MylEventSendName$";
constexpr char ClientRecvEventName[] = "$MylEventRecvName$";
constexpr char ClientRegionName[] = "$MyFileShareName$";
constexpr char ClientTurnMutexName[] = "KorvelTurn";
constexpr char ClientKorvelRequestEventName[] = "KorvelRequestReady";
constexpr char ClientKorvelReplyEventName[] = "KorvelReplyReady";
constexpr char ClientKorvelRegionName[] = "KorvelRegion";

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
              InChannelSession(KorvelRegionName, ClientKorvelRegionName));

// What a client may do with each object: exactly what the exchange needs.
constexpr DWORD ClientEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD ClientRegionAccess = FILE_MAP_READ | FILE_MAP_WRITE;
// READ_CONTROL: a client reads the mutex's owner, to know that the service made it.
constexpr DWORD ClientTurnAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
// A Korvel client signals its request and, when its limit passes before the service took it,
// takes the signal back (SYNCHRONIZE: a wait that does not block); it waits on its reply. And
// READ_CONTROL on each, to read that the service made it.
constexpr DWORD ClientKorvelRequestAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;
constexpr DWORD ClientKorvelReplyAccess = SYNCHRONIZE | READ_CONTROL;
constexpr DWORD ClientKorvelRegionAccess = FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL;

constexpr unsigned long RegionSize = 100;

// The service reads a request into a buffer of this size, NUL included, and a reply fits in it
// too, although the region would hold more.
constexpr size_t MessageSize = 80;

// So a request path holds at most this many characters.
constexpr size_t MaxPathLength = MessageSize - 1;

// Every error reply starts with this text; any other reply is the count in decimal digits.
constexpr char ErrorReplyPrefix[] = "(Server)Can't open ";

// The Korvel clients' region. Each request has a number, so that the service answers it, and
// a client knows its own reply, by the number alone: a reply that comes for a client that has
// given up its request is told apart by the next, and a request is read whole or not at all.
//   request: a client holding the turn takes the next number (MaxRequestNumber wraps to 1), one
//     after the latest of the region's three numbers, and sets requestNumber to its negative,
//     writes its path and NUL into request, then sets requestNumber to the number itself, and
//     signals KorvelRequestReady. The service reads requestNumber, the request, then requestNumber
//     again: a request read while it was written has a number below 1, or a changed one, and is
//     left to the signal that its writer gives once it is done. The number is in the region from
//     the first write on, so a client that dies anywhere in its write leaves it there, and the
//     next client never takes it again: a number is never issued twice, and no client takes an
//     earlier request's reply for its own.
//   reply: the service writes the reply and its NUL into reply, then sets replyNumber to the
//     request's number, then signals KorvelReplyReady. A reply that a client finds under another
//     number is an earlier client's, and it waits on.
//   givenUpNumber: a client whose limit passed while the service had its request sets it to the
//     request's number; the service looks at it between the blocks of a disk file's count, and
//     ends a request that nobody waits for any more.
struct KorvelRegion {
    LONG requestNumber;
    char request[RegionSize]; // as large as the plain region: a request that fills it is cut
    LONG replyNumber;
    char reply[MessageSize];
    LONG givenUpNumber;
};
static_assert(sizeof(KorvelRegion) == 4 + RegionSize + 4 + MessageSize + 4, "no padding: both sides agree");
// Request numbers run from 1 to this, then from 1 again; their negatives mark a request being
// written.
constexpr LONG MaxRequestNumber = 0x7FFFFFFF;
constexpr DWORD KorvelRegionSize = sizeof(KorvelRegion);
