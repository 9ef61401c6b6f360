#pragma once

// The service's side of the channel: its objects, their lock, and the requests and replies that
// go through them.

#include "protocol.h"

#include <windows.h>

#include <cstdint>

// A plain reply whose signal no client has taken this long after it was given is taken back:
// its client has gone (killed while it waited), and the next plain client, whose wait would
// otherwise end at once on it, would read its own request as its reply. A client that follows
// the protocol waits right after it signals, so this only has to outlast a thread kept from
// running on a loaded machine; the longer it is, the more clients one dead client can mislead.
constexpr DWORD UntakenReplyResetMs = 5000;
constexpr char UntakenReplyResetLine[] = "(Server)Nobody took the reply: its signal is taken back";

// Creates (or opens, when the names exist) the objects, protects and maps them, granting the
// clients' rights to the logon that GrantChannelTo last named. Returns 0, or -1 (an event failed),
// -2 (the region failed), -3 (the map failed). The Korvel clients' objects are made last; a
// failure among them is logged, and those clients then refuse to send.
int32_t InitServer();

// The one logon whose processes may use the channel: the session user's, whose rights every
// request is read with; nullptr when nobody is logged on, and then only LocalSystem and the
// Administrators are granted. Sets the lists of the objects that exist, and of those made later.
void GrantChannelTo(PSID logon);

// Ends the taking back of untaken plain replies, waiting for one being taken back: the stop
// sequence's first step, so that no line of it comes between the stop's own lines.
void StopTakingBackReplies();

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

// The channel entered for a scope, and left at its end; entered is false, and nothing is held,
// once the objects have been released.
struct ChannelEntry {
    bool entered;
    ChannelEntry() : entered(EnterChannel()) {}
    ~ChannelEntry()
    {
        if (entered)
            LeaveChannel();
    }
    ChannelEntry(const ChannelEntry&) = delete;
    ChannelEntry& operator=(const ChannelEntry&) = delete;
};

// Inside the channel: the events that signal requests, the plain exchange's first and then the
// Korvel clients' own while their whole exchange is there. Returns how many, at most two.
constexpr int MaxRequestEvents = 2;
int RequestEvents(HANDLE* events);

// Inside the channel, as soon as the loop's wait has taken event's signal: the request is in
// hand from now on, so that a stop gives its signal back whatever the loop is doing.
void TakeRequestSignal(HANDLE event);

enum RequestRead {
    RequestWhole,      // str holds the request's first MessageSize bytes
    NoNewRequest,      // a Korvel request read while it was written (its writer signals it again),
                       // or one answered or given up already
    RequestUnreadable, // the region could not be read: logged, and its reply event signalled
};

// Inside the channel: copies the request in hand out of its region into str, MessageSize bytes,
// not necessarily ending in a NUL. After anything but RequestWhole none is in hand.
RequestRead ReadRequestInHand(char* str);

// Inside the channel: writes reply and its NUL for the request in hand into its region and
// signals its kind's reply event; none is in hand then. A region that cannot be written is logged
// ("WriteProcessMemory: Error <code>"), and the event is signalled all the same, so that no client
// waits for ever. Returns whether the reply was written.
bool SendReplyToRequestInHand(const char* reply);

// Whether the request in hand is a Korvel client's whose client has given it up, logging
// nothing: false for a plain client's request, when the channel is closed, or when the region
// cannot be read.
bool RequestGivenUp();
