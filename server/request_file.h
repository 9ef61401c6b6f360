#pragma once

#include "refusal.h"
#include "session_user.h"

#include <windows.h>

// Opens a request's path for reading as the user of session 1 would open it, and nothing else,
// with fopen(path, "rt")'s access and sharing: Windows applies all of its rules to the open
// (session_user.h). The open is a watched call of the request (request_watch.h), which must have
// begun. Then judges what the open reached: a local file, pipe or DOS device that the user may
// read. Returns the handle, which the caller closes, and its GetFileType in *type; or
// INVALID_HANDLE_VALUE, with *refusal saying why when it was refused and NotRefused when the open
// itself failed.
HANDLE OpenRequestFile(const char* path, DWORD* type, Refusal* refusal);

// The largest security descriptor there is: the header, owner and group SIDs of the largest size,
// and an access list of the most bytes its 16-bit size can give. The access check reads a file's
// into a buffer of this size in the thread's work space (work_space.h), not one that the system
// allocates.
constexpr size_t LargestDescriptorSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 2 * SECURITY_MAX_SID_SIZE + 0xFFFF;

// Judges what an open of a path judged local really reached: a file with a name on a local disk
// volume, a local named pipe, or a local serial, parallel or null device. fileType is
// GetFileType(file).
Refusal CheckOpenedFile(HANDLE file, DWORD fileType);

// Whether the opened file's security descriptor lets the user read its data (FILE_READ_DATA).
// A pipe or device that has no descriptor is judged by the user's own open alone; a disk file
// whose descriptor cannot be read is refused.
bool SessionUserMayRead(const SessionUser& user, HANDLE file, DWORD fileType);
