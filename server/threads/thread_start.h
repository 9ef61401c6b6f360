#pragma once

// The service's own threads, each made with a stack reservation of its own.

#include <windows.h>

// On Windows a thread's stack reservation is the hard end of its stack: the stack grows a guard
// page at a time down to it, and a frame past it ends the process with a stack overflow. Wine gives
// every thread at least 1 MiB, all of it committed, whatever it asks for, so no overflow of a
// smaller reservation shows there by itself (stack_depth_test makes it show). Windows rounds the
// reservation up to the allocation granularity, 64 KiB; the last pages of it are the guard's.

// Starts entry(parameter) on a thread whose stack may take up to reservation bytes; name says what
// the thread is for. nullptr when no thread starts (GetLastError says why).
HANDLE StartThreadWithStack(const char* name, LPTHREAD_START_ROUTINE entry, void* parameter, SIZE_T reservation);
