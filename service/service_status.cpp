// The service's status reports to the service manager, with checkpoints and wait hints.
#include "service_status.h"
#include "service_status_testing.h"

ServiceState serviceState = {{}, nullptr, 1};
StatusSender SendServiceStatus = nullptr;

namespace {

// Serialises the reports of the service thread and the control handler. It is held across the
// send, so reports reach the service manager in the order they were filled, except for the
// stopped report: Wine's SetServiceStatus(SERVICE_STOPPED) takes the dispatcher's own lock, which
// a control handler waiting here would hold. Nothing is reported after stopped, so that report
// cannot be overtaken.
SRWLOCK statusLock = SRWLOCK_INIT;

// Fills the record for state and sends it; called holding statusLock, which it releases.
BOOL SendStatusAndUnlock(DWORD state, DWORD exitCode, DWORD waitHint)
{
    SERVICE_STATUS& status = serviceState.status;
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    status.dwCurrentState = state;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = waitHint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        status.dwCheckPoint = 0;
    else
        status.dwCheckPoint = serviceState.checkPoint++;

    SERVICE_STATUS report = status;
    StatusSender send = SendServiceStatus ? SendServiceStatus : SetServiceStatus;
    BOOL sent;
    if (state == SERVICE_STOPPED) {
        ReleaseSRWLockExclusive(&statusLock);
        sent = send(serviceState.statusHandle, &report);
    } else {
        sent = send(serviceState.statusHandle, &report);
        ReleaseSRWLockExclusive(&statusLock);
    }
    return sent;
}

} // namespace

BOOL ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint)
{
    AcquireSRWLockExclusive(&statusLock);
    return SendStatusAndUnlock(state, exitCode, waitHint);
}

BOOL ReportStoppedWithServiceError(DWORD serviceError)
{
    AcquireSRWLockExclusive(&statusLock);
    serviceState.status.dwServiceSpecificExitCode = serviceError;
    return SendStatusAndUnlock(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0);
}

BOOL ReportCurrentStatus()
{
    AcquireSRWLockExclusive(&statusLock);
    DWORD state = serviceState.status.dwCurrentState;
    if (state == 0 || state == SERVICE_STOPPED) {
        ReleaseSRWLockExclusive(&statusLock);
        return FALSE;
    }
    return SendStatusAndUnlock(state, NO_ERROR, 0);
}
