#pragma once

#include <cstdint>

// Where a request's path leads, judged before anything is opened. The service opens files with
// the machine's highest rights for any user of the session, so a path that would make it
// authenticate to another host, or read a raw disk, is refused.
enum PathKind : int32_t {
    PathLocal = 0,        // a file, pipe or device of this machine: it may be opened
    PathRemote = -1,      // leaves the machine: a UNC path, a network drive, a redirector device
    PathDiskOrVolume = -2, // a disk or volume device itself, read raw
    PathKernelName = -3,  // a kernel object name ("\\?\GLOBALROOT\..."), which reaches any device
    PathUnresolved = -4,  // cannot be made a full path, so cannot be judged
};

// Judges path as CreateFileA will resolve it: "." and "..", forward slashes, the "\\.\", "\\?\"
// and "\??\" prefixes and the current folder are all taken into account.
PathKind ClassifyPath(const char* path);
