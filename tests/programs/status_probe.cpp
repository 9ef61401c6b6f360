// Linked into a test build of the service: records every status report, as sent, in
// C:\korvel-status.log before passing it on to the service manager: its state, checkpoint, wait
// hint, controls and exit code, and the service's own code after ERROR_SERVICE_SPECIFIC_ERROR.
#include "service_status_testing.h"

#include <cstdio>

namespace {

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    if (FILE* file = fopen("C:\\korvel-status.log", "a")) {
        fprintf(file, "%lu %lu %lu %lu %lu", status->dwCurrentState, status->dwCheckPoint, status->dwWaitHint,
                status->dwControlsAccepted, status->dwWin32ExitCode);
        // The service's own code, shown only with the exit code that gives it a meaning.
        if (status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
            fprintf(file, " %lu", status->dwServiceSpecificExitCode);
        fprintf(file, "\n");
        fclose(file);
    }
    return SetServiceStatus(handle, status);
}

const bool installed = (SendServiceStatus = RecordStatus, true);

} // namespace
