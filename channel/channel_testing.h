#pragma once

// For tests only: the channel's record, which channel.cpp alone keeps and touches.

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
};

extern Channel channel;
