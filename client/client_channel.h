#pragma once

// The client's side of the exchange, which KorvelCount, KorvelClient.dll and the tests share.

#include <windows.h>

#include <cstddef>

// A Korvel client's handles on the service's exchange objects: the plain exchange's (protocol.h),
// which tests and the benchmark use as a plain client does, and the service's own for the Korvel
// clients, which an exchange here uses.
struct ClientChannel {
    HANDLE sendEvent;
    HANDLE recvEvent;
    HANDLE mapping;
    char* view;
    HANDLE turn;         // ClientTurnMutexName
    HANDLE requestEvent; // ClientKorvelRequestEventName
    HANDLE replyEvent;   // ClientKorvelReplyEventName
    HANDLE idleEvent;    // ClientIdleEventName
    DWORD failure; // on ClientFailed: the Win32 code of the wait or signal that failed
};

enum ClientResult : int {
    ClientOk = 0,
    ClientNotRunning = -1, // the objects cannot be opened: no service is serving
    ClientPathTooLong = -2,
    ClientTimedOut = -3,   // no reply within the time limit
    ClientFailed = -4,     // a wait or signal failed
    ClientBusy = -5,       // the service did not finish an earlier request in time: nothing was sent
    ClientTurnForeign = -6, // one of the service's own objects is not the service's: someone else made the name first
};

// Opens the objects with exactly the rights a client is granted. On ClientNotRunning, and on
// ClientTurnForeign when a name is another kind of object, *error holds the Win32 code of the open
// that failed.
ClientResult OpenClientChannel(ClientChannel* client, DWORD* error);

void CloseClientChannel(ClientChannel* client);

// Opens the clients' turn mutex alone, and checks that it is the service's, as OpenClientChannel
// does: for a client that keeps the rest of a channel open from one request to the next. The turn
// is opened anew for each request: a service that has stopped has let go of it (while the kept
// objects live on in the client), and a logon that the channel no longer grants is refused it.
ClientResult OpenClientTurn(HANDLE* turn, DWORD* error);

// One exchange: waits for its turn, writes path, signals, waits for the reply and copies it, NUL
// included and cut to replySize, to reply. timeoutMs bounds the wait for the turn and the wait
// for the reply each.
// The protocol cannot tell one reply from another, so a client never writes while the service has
// a request in hand, a plain client's or a Korvel client's: its turn includes the wait for the
// service to be idle, and if it is not in time, nothing is sent and ClientBusy comes back. A
// request text found at an idle service is left alone for UnsignalledRequestGraceMs, in which
// the service takes one that was just signalled; one still there then was never signalled, and is
// written over. A reply that does not come in time is given up: the service ends the request.
ClientResult ExchangeRequest(ClientChannel* client, const char* path, char* reply,
                             size_t replySize, DWORD timeoutMs);
