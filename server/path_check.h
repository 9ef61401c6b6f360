#pragma once

#include <windows.h>

#include <cstdint>

// Where a request's path leads. The service runs with the machine's highest rights and opens what
// any user of the session names, as that user; it accepts only what a client may legitimately
// name (a file on a local drive or volume, a local pipe, a DOS device such as NUL or COM1) and
// refuses everything else. The path is judged by its form before the open, and the handle after
// it, since a link in any component, or a drive letter, can lead elsewhere.
enum PathKind : int32_t {
    PathLocal = 0,         // a local file, a local pipe or a DOS device: it may be opened
    PathRemote = -1,       // leaves the machine: a UNC path, a redirector device
    PathDiskOrVolume = -2, // a disk or volume device itself, read raw
    PathKernelName = -3,   // a name that reaches the kernel's device names ("Global", "GLOBALROOT")
    PathUnresolved = -4,   // cannot be made a full path, so cannot be judged
    PathNotServed = -5,    // any other device-namespace name: mailslots, device interfaces, ...
    // What the opened handle showed, after a path that was judged local.
    OpenedRemote = -6,
    OpenedDiskOrVolume = -7,
    OpenedNotServed = -8,
    // Whose rights the request is read with (session_user.h).
    NoSessionUser = -9,      // nobody is logged on to session 1: nothing is opened
    OpenedNotReadable = -10, // the session's user may not read what was opened
};

// Judges path by its form, as CreateFileA will resolve it: "." and "..", forward slashes, the
// "\\.\", "\\?\" and "\??\" prefixes and the current folder are all taken into account. A file on
// a drive letter or volume is judged local here; what the drive really is, the opened handle
// says.
PathKind ClassifyPath(const char* path);

// Judges what an open of a path judged local really reached: a file with a name on a local disk
// volume, a local named pipe, or a local serial, parallel or null device. fileType is
// GetFileType(file).
PathKind ClassifyOpenedFile(HANDLE file, DWORD fileType);
