#pragma once

// The open of a request's file as the session's user, and the checks of what it opened.

#include "access/refusal.h"
#include "access/session_user.h"

#include <windows.h>

#include <cstddef>

// The largest security descriptor there is: the header, owner and group SIDs of the largest size,
// and an access list of the most bytes its 16-bit size can give. The access check reads a file's
// into a buffer of this size in the worker's context, not one that the system allocates.
constexpr size_t LargestDescriptorSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * SECURITY_MAX_SID_SIZE + 0xFFFF;

// The descriptor that the access check last let the user read. AccessCheck's answer depends on
// nothing but the descriptor and the token, so a file whose descriptor is the same bytes, for the
// same logon, is let through without asking again: the same file once more, or a file beside it
// that inherits the same list. Larger descriptors are asked about every time.
struct AllowedDescriptor {
    LONG logonNumber; // the SessionUser logon it was allowed for
    DWORD size; // 0: none yet
    alignas(8) char bytes[1024];
};

// What the open as the user writes into, one for each thread that opens requests' files: the
// logon it acts as from one request to the next, the descriptor buffer and the one let through.
struct UserOpenSpace {
    alignas(8) char descriptor[LargestDescriptorSize];
    SessionUser user;
    AllowedDescriptor allowed;
};

// Opens a request's path for reading as the user of session 1 would open it, and nothing else,
// with fopen(path, "rt")'s access and sharing: Windows applies all of its rules to the open
// (session_user.h). The open is a watched call of the request (call_watchdog.h), which must have
// begun. Then judges what the open reached: a local file, pipe or DOS device that the user may
// read. Returns the handle, which the caller closes, and its kind in *type (as GetFileType says it:
// see CheckOpenedFile); or
// INVALID_HANDLE_VALUE, with *refusal saying why when it was refused and NotRefused when the open
// itself failed.
HANDLE OpenRequestFile(UserOpenSpace* space, const char* path, DWORD* type, Refusal* refusal);

// Judges what an open of a path judged local really reached: a file with a name on a local disk
// volume, a local named pipe, or a local serial, parallel, printer or null device. Sets *fileType
// to what GetFileType says of such a handle (FILE_TYPE_DISK, _PIPE or _CHAR), from the same device
// query, and to FILE_TYPE_UNKNOWN when it is refused.
Refusal CheckOpenedFile(HANDLE file, DWORD* fileType);

// Whether the opened file's security descriptor lets the user read its data (FILE_READ_DATA).
// A pipe or device that has no descriptor is judged by the user's own open alone; a disk file
// whose descriptor cannot be read is refused.
bool SessionUserMayRead(UserOpenSpace* space, HANDLE file, DWORD fileType);
