#pragma once

#include <windows.h>

// The service runs as LocalSystem, and its channel grants the logon of session 1's user alone: a
// request is read with that user's rights, never with the service's own. The open is made while
// the request thread acts as that user, so Windows applies all of its rules to it (access lists,
// integrity labels, the user's own drive letters, the user's credentials towards a pipe's server);
// the handle's access list is then asked again (request_file.h), which Wine, which checks no file
// access at the open, can show.
//
// The logon is followed rather than asked for on each request: a thread of the service looks at
// the session every FollowIntervalMs, keeps the logon's token for the requests and, when the logon
// changes, grants the channel to the new one. Windows would tell of logons through
// WTSWaitSystemEvent, which Wine only stubs (it returns at once, reporting nothing), and the
// service accepts no session-change control. A request is always read with the token of the logon
// that the channel grants: a new user's processes can reach the channel only once both have moved.
constexpr DWORD FollowIntervalMs = 1000;

// The user of session 1, as an impersonation token that may be queried (TOKEN_QUERY). The token
// is the follower's, lent to the request until ReleaseSessionUser.
struct SessionUser {
    HANDLE token;
};

// Looks at the logon of session 1 once: keeps a new logon's token, and grants it the channel;
// with nobody logged on, keeps nothing and grants the channel to nobody but LocalSystem and the
// Administrators.
void FollowSessionLogon();

// Looks once, then starts the thread that goes on looking. False when the thread cannot start.
bool StartSessionFollower();

// Ends the thread, and lets go of the kept token once no request holds it.
void StopSessionFollower();

// Makes the calling thread act as the user of the kept logon; a process that runs no follower
// looks once, the first time. False when no user is logged on there or the thread cannot act as
// the user: nothing is then held and the thread is unchanged.
bool ActAsSessionUser(SessionUser* user);

// The calling thread acts as the service again; the token stays in *user for the access check.
// False when it could not: the thread is then told to revert once more, and the request must end.
bool StopActingAsSessionUser();

void ReleaseSessionUser(SessionUser* user);
