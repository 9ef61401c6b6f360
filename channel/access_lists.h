#pragma once

// The access lists that the channel's objects are protected with.

#include <windows.h>

// Replaces the object's access list: LocalSystem and the Administrators get fullAccess, the
// client (the logon of the session's user) clientAccess, nobody else anything. With no client,
// only LocalSystem and the Administrators are granted. Returns the Win32 error code, 0 on success.
DWORD ProtectKernelObject(HANDLE object, DWORD fullAccess, DWORD clientAccess, PSID client);

// Makes LocalSystem the owner of an object the service created, so that a client can tell it from
// one of the same name that someone else made. Returns the Win32 error code, 0 on success.
DWORD OwnKernelObject(HANDLE object);
