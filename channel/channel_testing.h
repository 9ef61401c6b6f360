#pragma once

// For tests only: the channel's record, which the channel's own files alone keep and touch.

#include "channel.h"
#include "protocol.h"

#include <windows.h>

// The service's side of the exchange channel: the plain exchange's two named events and named
// region, and beside them the Korvel clients' own objects (protocol.h).
struct Channel {
    HANDLE sendEvent; // request ready: signalled by the client
    HANDLE recvEvent; // reply ready: signalled by the service
    HANDLE mapping;   // the exchange region
    char* view;       // the region, mapped read/write
    // The Korvel clients' own, made after the others so that nobody else can take their names
    // first: their turn, their request and reply events, and their region.
    HANDLE turnMutex;
    HANDLE korvelRequestEvent;
    HANDLE korvelReplyEvent;
    HANDLE korvelMapping;
    KorvelRegion* korvelView;
    // The event that signalled the request in hand (sendEvent or korvelRequestEvent), from the
    // moment the loop's wait took its signal to its reply; nullptr while none is. A Korvel
    // request's number comes with it.
    HANDLE requestInHand;
    LONG requestNumberInHand;
    // Opened rather than created: made by someone else, so of a kind the service did not choose.
    // Such a request event may be manual-reset, and such a region may fault on access.
    bool sendEventFound;
    bool korvelRequestFound;
    bool mappingFound;
    bool korvelMappingFound;
    // A plain reply whose signal nobody had taken right after it was given (plain_exchange.cpp),
    // and may not have yet: the loop looks again each time it comes to wait, and clears it once
    // the signal is gone (taken by its client or the guard, or taken back). While it is set, a
    // plain request is taken only together with that signal, by the guard's wait, never by the
    // loop's.
    bool replyUntaken;
    DWORD replyUntakenSince;
    // The guard of untaken replies: its thread, and the event by which it hands the loop a plain
    // request whose signal it took together with an untaken reply's.
    HANDLE guardThread;
    HANDLE guardHandOver;
};

extern Channel channel;

// A region whose pages fault, which Wine never makes: from now on every copy out of a region
// fails, as one from a found section whose pages cannot be brought in, until called with false.
void FailRegionReadsForTesting(bool fail);
