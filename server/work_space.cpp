#include "work_space.h"

namespace {

// Untouched pages of it cost no memory: only threads that count with it touch it.
WorkSpace processWorkSpace;

DWORD WorkSpaceSlot()
{
    static const DWORD slot = TlsAlloc();
    return slot;
}

} // namespace

WorkSpace* CurrentWorkSpace()
{
    void* space = TlsGetValue(WorkSpaceSlot());
    return space ? static_cast<WorkSpace*>(space) : &processWorkSpace;
}

void UseWorkSpace(WorkSpace* space)
{
    TlsSetValue(WorkSpaceSlot(), space);
}

bool NoteProgress()
{
    WorkSpace* space = CurrentWorkSpace();
    InterlockedIncrement(&space->progress);
    return !space->leftBehind;
}
