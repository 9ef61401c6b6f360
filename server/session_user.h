#pragma once

#include <windows.h>

// The service runs as LocalSystem, and its channel grants the users of session 1: a request is
// read with the rights of the user logged on there, never with the service's own. The open is made
// while the request thread acts as that user, so Windows applies all of its rules to it (access
// lists, integrity labels, the user's own drive letters, the user's credentials towards a pipe's
// server); the handle's access list is then asked again (request_file.h), which Wine, which checks
// no file access at the open, can show.

// The user of session 1, as an impersonation token that may be queried (TOKEN_QUERY).
struct SessionUser {
    HANDLE token;
};

// Takes the token of the user logged on to session 1 and makes the calling thread act as that
// user. False when no user is logged on there or the thread cannot act as the user: nothing is
// then held and the thread is unchanged.
bool ActAsSessionUser(SessionUser* user);

// The calling thread acts as the service again; the token stays in *user for the access check.
// False when it could not: the thread is then told to revert once more, and the request must end.
bool StopActingAsSessionUser();

void ReleaseSessionUser(SessionUser* user);
