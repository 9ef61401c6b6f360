// Linked into a test build of the service: records every status report, as sent, in
// C:\korvel-status.log before passing it on to the service manager.
#include "service_status_testing.h"

#include <cstdio>

namespace {

BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    if (FILE* file = fopen("C:\\korvel-status.log", "a")) {
        fprintf(file, "%lu %lu %lu %lu %lu\n", status->dwCurrentState, status->dwCheckPoint,
                status->dwWaitHint, status->dwControlsAccepted, status->dwWin32ExitCode);
        fclose(file);
    }
    return SetServiceStatus(handle, status);
}

const bool installed = (SendServiceStatus = RecordStatus, true);

} // namespace
