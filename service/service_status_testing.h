#pragma once

// For a test build of the service only: what its status reports were.

#include <windows.h>

// Where reports go: SetServiceStatus when null, or a recorder that a test build puts in its place.
// (An imported function's address is no constant, so a non-null default would be set at run time,
// in an order with the test build's own initialiser that nothing fixes.)
using StatusSender = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
extern StatusSender SendServiceStatus;
