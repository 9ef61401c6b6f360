#pragma once

// The session's user, whose rights a request is read with.

#include "logon_follower.h"
#include "time_limits.h"

#include <windows.h>

// The service runs as LocalSystem, and its channel grants the logon of session 1's user alone: a
// request is read with that user's rights, never with the service's own. The open is made while
// the request's worker thread acts as that user, so Windows applies all of its rules to it (access lists,
// integrity labels, the user's own drive letters, the user's credentials towards a pipe's server);
// the handle's access list is then asked again (user_open.h), which Wine, which checks no file
// access at the open, can show.
//
// The logon is followed rather than asked for on each request: a thread of the service looks at
// the session every FollowIntervalMs, keeps the logon's token for the requests and, when the logon
// changes, grants the channel to the new one. Windows would tell of logons through
// WTSWaitSystemEvent, which Wine only stubs (it returns at once, reporting nothing), and the
// service accepts no session-change control. A request is always read with the token of the logon
// that the channel grants: a new user's processes can reach the channel only once both have moved.

// The logon that a thread acts as, which each worker thread (worker_pool.h) keeps from one request
// to the next: its own handle of the logon's impersonation token (TOKEN_QUERY, for the access
// check), and which of the follower's logons that is.
struct SessionUser {
    HANDLE token; // nullptr: the thread acts as the service
    LONG logonNumber; // which of the follower's logons: they are numbered as they come
};

// Looks at the logon of session 1 once: keeps a new logon's token, and grants it the channel;
// with nobody logged on, keeps nothing and grants the channel to nobody but LocalSystem and the
// Administrators.
void FollowSessionLogon();

enum ActingAs {
    ActingAsUser,         // the thread acts as the kept logon's user
    ActingAsNobody,       // nobody is logged on, or the thread cannot act as the user: it acts as the service
    ActingAsAnEarlierUser // the thread could not stop acting as an earlier logon's user
};

// Makes the calling thread act as the user of the logon that the follower keeps, unless it does
// already: for a thread that acts as that logon's user since an earlier request, a compare. When
// the logon has changed, the thread stops acting as the earlier one first. A process that runs no
// follower looks once, the first time. With ActingAsAnEarlierUser nothing may be done as the user.
ActingAs ActAsSessionUser(SessionUser* user);

// The calling thread acts as the service again, and lets go of *user. False when it could not:
// the thread is told to revert once more, and *user is kept, so the next ActAsSessionUser tries
// again.
bool StopActingAsSessionUser(SessionUser* user);
