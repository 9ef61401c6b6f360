#pragma once

#include <windows.h>

// The service under the service manager, for the suite: installed, started and stopped by name.
struct ManagedService {
    SC_HANDLE manager;
    SC_HANDLE service;
};

// Installs exe as "Korvel service" (removing an earlier one). False on failure.
bool InstallService(ManagedService* managed, const char* exe);
void RemoveService(ManagedService* managed);

// Opens the installed service for queries only; CloseService lets it go again, still installed.
bool OpenInstalledService(ManagedService* managed);
void CloseService(ManagedService* managed);

// Starts the service and waits until it serves (its first "WaitClient..." takes a moment after
// the running report). Returns its process (SYNCHRONIZE and query rights), or null.
HANDLE StartAndWait(ManagedService* managed);

// StartServiceA, tried again up to twice when Wine's service manager refuses the start at once
// as a process of the same service name is still ending, or fails to start the process. For a service that stops at once,
// ranAnyway says whether a refused start ran it all the same (and then it is not tried again).
BOOL StartInstalledService(SC_HANDLE service, bool (*ranAnyway)() = nullptr);

// Sends stop and waits for the stopped report; false when it did not come within timeoutMs.
bool StopAndWait(ManagedService* managed, DWORD timeoutMs = 30000);

// Stops the service, and waits for the stopped report and then for process to end; true when both
// came in time and the process exited with code 0. process is closed.
bool StopAndExitCleanly(ManagedService* managed, HANDLE process);

DWORD CurrentState(ManagedService* managed);
SERVICE_STATUS_PROCESS QueryService(ManagedService* managed);

// Polls until the service reports state; false when it did not within timeoutMs.
bool WaitForServiceState(ManagedService* managed, DWORD state, DWORD timeoutMs);
