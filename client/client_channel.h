#pragma once

// The Korvel clients' side of the exchange, which KorvelCount, KorvelClient.dll and the tests share.

#include "protocol.h"

#include <windows.h>

#include <cstddef>

// A Korvel client's handles on the service's objects for the Korvel clients (protocol.h).
struct ClientChannel {
    HANDLE turn;         // ClientTurnMutexName
    HANDLE requestEvent; // ClientKorvelRequestEventName
    HANDLE replyEvent;   // ClientKorvelReplyEventName
    HANDLE mapping;      // ClientKorvelRegionName
    KorvelRegion* region;
    DWORD failure; // on ClientFailed: the Win32 code of the wait or signal that failed
};

enum ClientResult : int {
    ClientOk = 0,
    ClientNotRunning = -1, // the objects cannot be opened: no service is serving
    ClientPathTooLong = -2,
    ClientTimedOut = -3,   // no reply within the time limit, to a request the service had taken
    ClientFailed = -4,     // a wait or signal failed
    ClientBusy = -5,       // the service did not take the request in time: it was taken back unserved
    ClientObjectForeign = -6, // one of the objects is not the service's: someone else made the name first
};

// Opens the objects with exactly the rights a client is granted, and checks that each is the
// service's. On ClientNotRunning, and on ClientObjectForeign when a name is another kind of
// object, *error holds the Win32 code of the open that failed.
ClientResult OpenClientChannel(ClientChannel* client, DWORD* error);

void CloseClientChannel(ClientChannel* client);

// Opens the clients' turn mutex alone, and checks that it is the service's, as OpenClientChannel
// does: for a client that keeps the rest of a channel open from one request to the next. The turn
// is opened anew for each request: a service that has stopped has let go of it (while the kept
// objects live on in the client), and a logon that the channel no longer grants is refused it.
ClientResult OpenClientTurn(HANDLE* turn, DWORD* error);

// One exchange: waits for its turn among the Korvel clients, writes path under a new request
// number, signals, waits for the reply to that number and copies it, NUL included and cut to
// replySize, to reply. timeoutMs bounds the wait for the turn and the wait for the reply each.
// A reply under another number (one that came too late for an earlier client) is passed over.
// When the limit passes, a request that the service has not taken yet is taken back (ClientBusy);
// one it has is given up (ClientTimedOut), and the service ends it at its next look.
ClientResult ExchangeRequest(ClientChannel* client, const char* path, char* reply,
                             size_t replySize, DWORD timeoutMs);
