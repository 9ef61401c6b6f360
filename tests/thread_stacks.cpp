// Threads of the service started with painted stacks, and their deepest points read back.
#include "thread_stacks.h"
#include "threads/thread_start_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t Paint = 0x5C2E9A71u;
// Painted past the reservation too, so that a thread that overruns it shows by how much.
constexpr SIZE_T PaintPastReservation = 64 << 10;
// The test's threads get this much more than the service asked, so that even on Windows they
// could go past the reservation and be measured.
constexpr SIZE_T RoomForTheMeasure = 1 << 20;
constexpr int MaxThreads = 64;

struct PaintedThread {
    const char* name;
    LPTHREAD_START_ROUTINE entry;
    void* parameter;
    SIZE_T reservation;
    const volatile uint32_t* top;       // the stack's top: its highest address, past the end
    const volatile uint32_t* paintedTo; // the lowest painted word
    bool created;                       // its thread was made: it will paint and set top
    bool painted;
    bool ended;
    SIZE_T deepestAtEnd;
    bool pastPaintAtEnd;
};

// A thread's stack goes when the thread ends: it is read under the shared lock, and a thread
// takes the lock exclusively to record its end.
SRWLOCK threadsLock = SRWLOCK_INIT;
PaintedThread threads[MaxThreads];
int threadCount = 0;

// The deepest point of t's stack so far: the lowest word no longer painted.
SIZE_T DeepestOf(const PaintedThread& t, bool* pastPaint)
{
    const volatile uint32_t* at = t.paintedTo;
    while (at < t.top && *at == Paint)
        ++at;
    *pastPaint = at == t.paintedTo;
    return static_cast<SIZE_T>(t.top - at) * sizeof *at;
}

// Paints the stack below this frame (with room for the frame itself), then runs the thread.
DWORD WINAPI StartPainted(void* parameter)
{
    PaintedThread* t = static_cast<PaintedThread*>(parameter);
    // gcc takes the segment read of NtCurrentTeb for an access past an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
#pragma GCC diagnostic pop
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(tib->StackLimit, &region, sizeof region);
    volatile char here = 0;
    char* top = static_cast<char*>(tib->StackBase);
    char* from = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(&here) & ~uintptr_t{15}) - 512;
    char* lowest = top - t->reservation - PaintPastReservation;
    char* floor = static_cast<char*>(region.AllocationBase) + (64 << 10);
    if (lowest < floor)
        lowest = floor;
    // Downwards, a page after the other, as a stack grows.
    volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(from);
    while (reinterpret_cast<volatile char*>(word) > lowest)
        *--word = Paint;
    AcquireSRWLockExclusive(&threadsLock);
    t->top = reinterpret_cast<const volatile uint32_t*>(top);
    t->paintedTo = word;
    t->painted = lowest < top - t->reservation;
    ReleaseSRWLockExclusive(&threadsLock);

    DWORD result = t->entry(t->parameter);

    AcquireSRWLockExclusive(&threadsLock);
    t->deepestAtEnd = DeepestOf(*t, &t->pastPaintAtEnd);
    t->ended = true;
    ReleaseSRWLockExclusive(&threadsLock);
    return result;
}

HANDLE StartWithPaintedStack(const char* name, LPTHREAD_START_ROUTINE entry, void* parameter, SIZE_T reservation)
{
    AcquireSRWLockExclusive(&threadsLock);
    PaintedThread* t = threadCount < MaxThreads ? &threads[threadCount++] : nullptr;
    if (t)
        *t = PaintedThread{name, entry, parameter, reservation, nullptr, nullptr, false, false, false, 0, false};
    ReleaseSRWLockExclusive(&threadsLock);
    if (!t)
        return nullptr;
    HANDLE thread = CreateThread(nullptr, reservation + RoomForTheMeasure, StartPainted, t,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    AcquireSRWLockExclusive(&threadsLock);
    t->created = thread != nullptr;
    ReleaseSRWLockExclusive(&threadsLock);
    return thread;
}

// True once every thread that was made has painted its stack: the service does not wait for a
// thread it starts to run (a part thread waits for its first file), so a loaded machine may not
// have run one yet.
bool EveryMadeThreadPainted()
{
    AcquireSRWLockShared(&threadsLock);
    bool painted = true;
    for (int k = 0; k < threadCount; ++k)
        painted = painted && (!threads[k].created || threads[k].top);
    ReleaseSRWLockShared(&threadsLock);
    return painted;
}

} // namespace

void PaintThreadStacks()
{
    SetThreadStarterForTesting(StartWithPaintedStack);
}

std::vector<ThreadStackDepth> ThreadStackDepths()
{
    // A thread that has not run after half a minute is past any machine's delay: it shows as
    // unpainted.
    for (DWORD start = GetTickCount(); !EveryMadeThreadPainted() && GetTickCount() - start < 30000;)
        Sleep(10);
    std::vector<ThreadStackDepth> depths;
    AcquireSRWLockShared(&threadsLock);
    for (int k = 0; k < threadCount; ++k) {
        const PaintedThread& t = threads[k];
        ThreadStackDepth depth = {t.name, t.reservation, t.deepestAtEnd, t.pastPaintAtEnd};
        if (!t.top)
            depth.pastPaint = true; // not started, or its stack could not be painted
        else if (!t.ended)
            depth.deepest = DeepestOf(t, &depth.pastPaint);
        depth.pastPaint = depth.pastPaint || !t.painted;
        depths.push_back(depth);
    }
    ReleaseSRWLockShared(&threadsLock);
    return depths;
}

void ExpectThreadStacksWithinHalfTheirReservations()
{
    std::vector<ThreadStackDepth> depths = ThreadStackDepths();
    EXPECT_FALSE(depths.empty()) << "the service started no thread";
    for (const ThreadStackDepth& d : depths) {
        printf("%-16s reserved %7lu bytes, deepest %s%7lu bytes\n", d.name.c_str(),
               static_cast<unsigned long>(d.reservation), d.pastPaint ? ">=" : "  ",
               static_cast<unsigned long>(d.deepest));
        EXPECT_FALSE(d.pastPaint) << d.name << ": its stack went past what was painted, past its reservation";
        EXPECT_LE(d.deepest, d.reservation / 2) << d.name << ": its stack went deeper than half its reservation";
    }
}
