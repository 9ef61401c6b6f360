#pragma once

// The service's state and its reports to the service manager.

#include <windows.h>

// The one status record of the process and the handle the reports go to.
struct ServiceState {
    SERVICE_STATUS status;
    SERVICE_STATUS_HANDLE statusHandle;
    DWORD checkPoint; // the next checkpoint of a pending state; never reset
};

extern ServiceState serviceState;

// Fills the record for state and sends it to the service manager. Safe from any thread.
BOOL ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint);

// The state last reported.
DWORD CurrentServiceState();
