#pragma once

// Why a request's file was refused, and each reason's text for the log.

#include <cstddef>
#include <cstdint>

// Why a request's file was not opened or not counted. The service runs with the machine's highest
// rights and opens what any user of the session names, as that user; it accepts only what a
// client may legitimately name (a file on a local drive or volume, a local pipe, a DOS device
// such as NUL or COM1) and refuses everything else. The path is judged by its form before the
// open (path_check.h), and the handle after it (user_open.h), since a link in any component,
// or a drive letter, can lead elsewhere.
enum Refusal : int32_t {
    NotRefused = 0,
    // By the path's form.
    PathUnresolved,
    PathRemote,
    PathDiskOrVolume,
    PathKernelName,
    PathNotServed,
    // By whose rights it would be opened with.
    NoSessionUser,
    NotReverted,
    // By the opened handle.
    OpenedRemote,
    OpenedDiskOrVolume,
    OpenedNotServed,
    OpenedNotReadable,
    // By the service's own state.
    NoFreeWorker,
};

// What each refusal adds to the request's "Can't open" log line; the reply never shows it.
constexpr const char* RefusalReason(Refusal refusal)
{
    switch (refusal) {
    case NotRefused:
    case PathUnresolved: // cannot be made a full path (the empty path, say): a plain failed open
        return "";
    case PathRemote: // a UNC path, a redirector device
        return " Refused: the path leaves this machine";
    case PathDiskOrVolume: // a disk or volume device itself, read raw
        return " Refused: the path names a disk or volume";
    case PathKernelName: // "Global", "GLOBALROOT": the kernel's device names
        return " Refused: the path names a kernel object";
    case PathNotServed: // any other device-namespace name: mailslots, device interfaces, ...
        return " Refused: the path names no local file, pipe or DOS device";
    case NoSessionUser: // nobody is logged on to session 1: nothing is opened
        return " Refused: no user is logged on to the session";
    case NotReverted: // the logon changed, and the worker could not stop acting as the earlier one
        return " Refused: the service could not stop acting as the session's user";
    case OpenedRemote:
        return " Refused: the opened file is on another machine";
    case OpenedDiskOrVolume:
        return " Refused: the opened file is a disk or volume";
    case OpenedNotServed:
        return " Refused: the opened file is no local file, pipe or DOS device";
    case OpenedNotReadable:
        return " Refused: the session's user may not read it";
    case NoFreeWorker: // every worker is left behind in a call that has not returned
        return " Refused: every reader of the service is held by a read that never ended";
    }
    return "";
}

// The length of the longest reason, for the checks that a request's log line fits.
constexpr size_t LongestRefusalReasonLength()
{
    size_t longest = 0;
    for (int32_t refusal = NotRefused; refusal <= NoFreeWorker; ++refusal) {
        size_t length = 0;
        for (const char* at = RefusalReason(static_cast<Refusal>(refusal)); *at; ++at)
            ++length;
        longest = length > longest ? length : longest;
    }
    return longest;
}
