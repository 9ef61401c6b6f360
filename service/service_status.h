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

// Reports stopped with exit code ERROR_SERVICE_SPECIFIC_ERROR and serviceError as the service's
// own code: the service manager then records a failure.
BOOL ReportStoppedWithServiceError(DWORD serviceError);

// Sends the state last reported again, with exit code 0 and wait hint 0, as an interrogation asks.
// The state is read and sent under one lock, so a report of the service thread's cannot come in
// between and be followed by an older state. Sends nothing before the first report, or once
// stopped has been reported: Windows' service manager takes no report after stopped (Wine's
// takes any, so the service's tests check the order).
BOOL ReportCurrentStatus();
