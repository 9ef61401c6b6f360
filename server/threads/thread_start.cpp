// The service's own threads, each made with the stack reservation that its caller gives.
#include "threads/thread_start.h"
#include "threads/thread_start_testing.h"

namespace {

HANDLE StartThreadWithReservation(const char*, LPTHREAD_START_ROUTINE entry, void* parameter, SIZE_T reservation)
{
    return CreateThread(nullptr, reservation, entry, parameter, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

ThreadStarter threadStarter = StartThreadWithReservation;

} // namespace

HANDLE StartThreadWithStack(const char* name, LPTHREAD_START_ROUTINE entry, void* parameter, SIZE_T reservation)
{
    return threadStarter(name, entry, parameter, reservation);
}

void SetThreadStarterForTesting(ThreadStarter starter)
{
    threadStarter = starter ? starter : StartThreadWithReservation;
}
