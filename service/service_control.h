#pragma once

// The service's entry under the service manager: ServiceMain and its control handler.

#include <windows.h>

constexpr char ServiceName[] = "Korvel service";

// Hands the process to the service manager and returns when the service has stopped. Returns
// the process exit code, 0 in every case.
int RunServiceDispatcher();

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);
void WINAPI ControlHandler(DWORD control);
