#pragma once

// For tests only: the service's threads made by a test's own starter, which can make each thread's
// stack end visible under Wine (see thread_start.h).

#include <windows.h>

// Replaces the start of every thread that StartThreadWithStack makes; nullptr puts the real one back.
using ThreadStarter = HANDLE (*)(const char* name, LPTHREAD_START_ROUTINE entry, void* parameter, SIZE_T reservation);
void SetThreadStarterForTesting(ThreadStarter starter);
