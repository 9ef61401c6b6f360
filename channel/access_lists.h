#pragma once

#include <windows.h>

// What an interactive user may do with each object: exactly what the exchange needs.
constexpr DWORD ClientEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD ClientRegionAccess = FILE_MAP_READ | FILE_MAP_WRITE;

// Replaces the object's access list: LocalSystem and the Administrators get fullAccess, the
// interactive users clientAccess, nobody else anything. Returns the Win32 error code, 0 on success.
DWORD ProtectKernelObject(HANDLE object, DWORD fullAccess, DWORD clientAccess);
