#pragma once

// The service's side of the channel: its objects, their lock, and the copies in and out of the region.

#include <windows.h>

#include <cstdint>

// The service's side of the exchange channel: two named events and the named region.
struct Channel {
    HANDLE sendEvent; // request ready: signalled by the client
    HANDLE recvEvent; // reply ready: signalled by the service
    HANDLE mapping;   // the exchange region
    char* view;       // the region, mapped read/write
    // The service's own objects for the Korvel clients (protocol.h), made after the others so that
    // nobody else can take their names first: the clients' turn, their request and reply events,
    // and the idle event, set while no request is in hand.
    HANDLE turnMutex;
    HANDLE korvelRequestEvent;
    HANDLE korvelReplyEvent;
    HANDLE idleEvent;
    // The event that signalled the request in hand (sendEvent or korvelRequestEvent), from the
    // loop's take to its reply; nullptr while none is.
    HANDLE requestInHand;
    // Opened rather than created: made by someone else, so of a kind the service did not choose.
    // Such a request event may be manual-reset, and such a region may fault on access.
    bool sendEventFound;
    bool korvelRequestFound;
    bool mappingFound;
};

extern Channel channel;

// Creates (or opens, when the names exist) the objects, protects and maps them, granting the
// clients' rights to the logon that GrantChannelTo last named. Returns 0, or -1 (an event failed),
// -2 (the region failed), -3 (the map failed). The clients' turn mutex is made last; its failure
// is logged, and clients then refuse to send.
int32_t InitServer();

// The one logon whose processes may use the channel: the session user's, whose rights every
// request is read with; nullptr when nobody is logged on, and then only LocalSystem and the
// Administrators are granted. Sets the lists of the objects that exist, and of those made later.
void GrantChannelTo(PSID logon);

// Releases whatever InitServer created, each once, and logs that it did. It waits for a thread
// that has entered the channel to leave it. A request in hand that was never answered has its
// event signalled again first: a client still waiting holds the objects, and a service started
// on them takes the request anew, as the one before took it.
void CloseKernelObjects();

// The request loop and the stop sequence run on different threads: the loop touches the objects
// only between EnterChannel and LeaveChannel, and CloseKernelObjects never releases them in
// between. EnterChannel returns false, holding nothing, once they have been released.
bool EnterChannel();
void LeaveChannel();

// Copy size bytes out of and into the region at offset 0, inside the channel. A region that
// someone else made may be a section whose pages were never committed, or a file's that the system
// cannot page in: access to it would fault, so it is copied by calls that fail instead: a failure
// is logged as "ReadProcessMemory: Error <code>" (or WriteProcessMemory) and false comes back.
bool ReadRegion(char* to, size_t size);
bool WriteRegion(const char* from, size_t size);

// Inside the channel: the request that event signalled is in hand (the idle event is reset),
// or, with nullptr, none is any more (the idle event is set).
void SetRequestInHand(HANDLE event);

// Inside the channel: signals the reply event of the request in hand's kind, the Korvel clients'
// own for theirs, and marks none in hand. Returns true for a plain client's reply: the idle event
// then stays reset until the caller has given that client time to read it (SetRequestInHand).
bool SignalReply();

// Inside the channel: whether the plain clients' reply event is no longer signalled, that is, its
// client's wait has taken the signal. Reads the event's state without taking it.
bool PlainReplyTaken();

// Whether the request in hand is a Korvel client's whose client has marked it given up, logging
// nothing: false for a plain client's request, when the channel is closed, or when the region
// cannot be read.
bool RequestGivenUp();
