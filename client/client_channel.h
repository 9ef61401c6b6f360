#pragma once

#include <windows.h>

#include <cstddef>

// A client's handles on the service's exchange objects.
struct ClientChannel {
    HANDLE sendEvent;
    HANDLE recvEvent;
    HANDLE mapping;
    char* view;
    HANDLE turn; // ClientTurnMutexName
    DWORD failure; // on ClientFailed: the Win32 code of the wait or signal that failed
};

enum ClientResult : int {
    ClientOk = 0,
    ClientNotRunning = -1, // the objects cannot be opened: no service is serving
    ClientPathTooLong = -2,
    ClientTimedOut = -3,   // no reply within the time limit
    ClientFailed = -4,     // a wait or signal failed
    ClientBusy = -5,       // an earlier request's reply did not come in time: nothing was sent
    ClientTurnForeign = -6, // the turn mutex is not the service's: someone else made the name first
};

// Opens the four objects with exactly the rights a client is granted. On ClientNotRunning, and
// on ClientTurnForeign when the name is another kind of object, *error holds the Win32 code of the
// open that failed.
ClientResult OpenClientChannel(ClientChannel* client, DWORD* error);

void CloseClientChannel(ClientChannel* client);

// One exchange: waits for its turn, writes path, signals, waits for the reply and copies it, NUL
// included and cut to replySize, to reply. timeoutMs bounds the wait for the turn and the wait
// for the reply each.
// The protocol cannot tell one reply from another, so a client never sends while an earlier
// request is still owed its reply: the service would write that reply over the new request and
// signal, and it would pass for the new one's. When the region holds a request that was sent
// (its client gave up, or died, while it was served), the turn includes the wait for its reply;
// if that does not come in time, nothing is sent and ClientBusy comes back. A request that its
// client wrote but never signalled (it died in between) is owed nothing and is written over.
ClientResult ExchangeRequest(ClientChannel* client, const char* path, char* reply,
                             size_t replySize, DWORD timeoutMs);
