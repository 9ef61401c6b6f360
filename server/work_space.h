#pragma once

#include "disk_count.h"
#include "request_file.h"

#include <windows.h>

// The descriptor that the access check last let the thread's user read. AccessCheck's answer
// depends on nothing but the descriptor and the token, so a file whose descriptor is the same
// bytes, for the same logon, is let through without asking again: the same file once more, or a
// file beside it that inherits the same list. Larger descriptors are asked about every time.
struct AllowedDescriptor {
    LONG logon; // the SessionUser logon it was allowed for
    DWORD size; // 0: none yet
    alignas(8) char bytes[1024];
};

// What one thread's file work writes into: the counts' blocks and second half, and the descriptor
// that the access check reads. A request's file work runs on a worker thread (file_work.h) that
// may be left behind in a call that never returns; with a work space of its own, it shares
// nothing with the workers that serve on, even when its call returns at last.
struct WorkSpace {
    DiskCounter counter;
    alignas(8) char descriptor[LargestDescriptorSize];
    SessionUser user;         // the logon the thread acts as, from one request to the next
    AllowedDescriptor allowed;
    volatile LONG progress;   // steps done, which the request thread watches move
    volatile LONG leftBehind; // the request thread no longer waits for this work
};

// The calling thread's work space: a worker's own, or the process's one for any other thread.
WorkSpace* CurrentWorkSpace();

// Makes space the calling thread's work space.
void UseWorkSpace(WorkSpace* space);

// Marks a step of the calling thread's file work as done. False once the work has been left
// behind: it should then stop where it is.
bool NoteProgress();
