#pragma once

#include <windows.h>

// On a loaded machine Wine now and then fails a process's start by itself: CreateProcess fails
// with ERROR_INTERNAL_ERROR (1359) when the new process did not get through Wine's own start-up
// (seen in the 11th of 50 start and stop cycles, with two suites sharing 4 cores), and the service
// manager's start of a service process fails with the same error. Such a start is tried again;
// any other failure, as a missing program's, fails at once.

constexpr int ProcessStartTries = 4;

// True when error is one that the platform gives for a start it failed itself.
bool IsPlatformStartError(DWORD error);

// Called after the tries-th start failed with error: true, after a pause, when the start is to be
// tried again. The thread's last error is error again when it returns.
bool StartAgain(DWORD error, int tries);

// What a failed start's error says beside its number: for the platform's own, that Wine failed to
// start the process, not the program or the service; "" otherwise.
const char* StartFailureCause(DWORD error);

// CreateProcessA, or CreateProcessAsUserA with a token, tried again while Wine fails the start.
BOOL StartProcessA(HANDLE token, char* commandLine, BOOL inheritHandles, STARTUPINFOA* startup,
                   PROCESS_INFORMATION* process);

// CreateProcessW, in folder when it is not null, tried again likewise.
BOOL StartProcessW(wchar_t* commandLine, BOOL inheritHandles, const wchar_t* folder, STARTUPINFOW* startup,
                   PROCESS_INFORMATION* process);
