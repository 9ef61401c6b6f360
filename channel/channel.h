#pragma once

// The service's side of the channel: its objects, their lock, and the requests and replies that
// go through them.

#include "protocol.h"

#include <windows.h>

#include <cstdint>

// A plain reply whose signal nobody took is taken back UntakenReplyResetMs after it was given
// (time_limits.h), and this is logged.
constexpr char UntakenReplyResetLine[] = "(Server)Nobody took the reply: its signal is taken back";
// A plain reply that is not given: another plain request was signalled while this one was served,
// so whoever waits for a reply now may not be this request's client.
constexpr char ReplyWithheldLine[] = "(Server)Another request came before the reply: it is not given";

// Creates (or opens, when the names exist) the objects, protects and maps them, granting the
// clients' rights to the logon that GrantChannelTo last named. Returns 0, or -1 (an event failed),
// -2 (the region failed), -3 (the map failed). A found object of a kind the exchange cannot rest
// on fails as one that cannot be made: a manual-reset reply event, a region backed by a file. A
// found reply event is reset: the service owes no reply from before it started. The Korvel
// clients' objects are made last; a failure among them is logged, and those clients then refuse
// to send.
int32_t InitServer();

// The one logon whose processes may use the channel: the session user's, whose rights every
// request is read with; nullptr when nobody is logged on, and then only LocalSystem and the
// Administrators are granted. Sets the lists of the objects that exist, and of those made later.
void GrantChannelTo(PSID logon);

// Ends the taking back of untaken plain replies, waiting for one being taken back: the stop
// sequence's first step, so that no line of it comes between the stop's own lines.
void StopTakingBackReplies();

// The guard of untaken plain replies (plain_exchange.cpp), run on a thread of its own from before
// the loop's first wait until CloseKernelObjects ends it: while a plain reply's signal is untaken,
// a plain request is taken only together with it, in one wait, so that its client, which waits
// only after it has signalled, can never take that reply for its own.
DWORD WINAPI GuardUntakenPlainReplies(void*);

// Releases whatever InitServer created, each once, and logs that it did. It ends the guard and
// waits for a thread that has entered the channel to leave it. A request in hand that was never
// answered has its event signalled again first: a client still waiting holds the objects, and a
// service started on them takes the request anew, as the one before took it. A plain reply that
// nobody took is taken back: the next service owes it to nobody.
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

// Inside the channel: the events that signal requests, the plain exchange's and the Korvel
// clients' own while their whole exchange is there, the Korvel clients' first when korvelFirst.
// Returns how many, at most three; *lookAgainMs is how long the loop may wait on them before it
// asks again (INFINITE, or a short time while a plain reply is untaken: the plain request event
// joins the list once that reply is taken).
constexpr int MaxRequestEvents = 3;
int RequestEvents(bool korvelFirst, HANDLE* events, DWORD* lookAgainMs);

// Whether event, one of RequestEvents', signals a Korvel client's request.
bool IsKorvelRequestEvent(HANDLE event);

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
// waits for ever. A plain reply is not given when another plain request has been signalled
// meanwhile (ReplyWithheldLine). Returns whether the reply was written and signalled.
bool SendReplyToRequestInHand(const char* reply);

// Whether the request in hand is a Korvel client's whose client has given it up, logging
// nothing: false for a plain client's request, when the channel is closed, or when the region
// cannot be read.
bool RequestGivenUp();
