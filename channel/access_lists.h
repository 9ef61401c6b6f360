#pragma once

#include <windows.h>

// Replaces the object's access list: LocalSystem and the Administrators get fullAccess, the
// interactive users clientAccess, nobody else anything. Returns the Win32 error code, 0 on success.
DWORD ProtectKernelObject(HANDLE object, DWORD fullAccess, DWORD clientAccess);
