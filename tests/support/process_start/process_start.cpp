#include "process_start.h"

bool IsPlatformStartError(DWORD error)
{
    return error == ERROR_INTERNAL_ERROR;
}

bool StartAgain(DWORD error, int tries)
{
    bool again = IsPlatformStartError(error) && tries < ProcessStartTries;
    // Give the machine a moment: the next start meets the same load otherwise.
    if (again)
        Sleep(250 * tries);
    SetLastError(error);
    return again;
}

const char* StartFailureCause(DWORD error)
{
    return IsPlatformStartError(error) ? " (Wine failed to start the process, every try: a fault of the platform, "
                                         "not of the program or the service)"
                                       : "";
}

BOOL StartProcessA(HANDLE token, char* commandLine, BOOL inheritHandles, STARTUPINFOA* startup,
                   PROCESS_INFORMATION* process)
{
    BOOL started;
    for (int tries = 1;
         !(started = token ? CreateProcessAsUserA(token, nullptr, commandLine, nullptr, nullptr, inheritHandles, 0,
                                                  nullptr, nullptr, startup, process)
                           : CreateProcessA(nullptr, commandLine, nullptr, nullptr, inheritHandles, 0, nullptr,
                                            nullptr, startup, process)) &&
         StartAgain(GetLastError(), tries);
         ++tries) {
    }
    return started;
}

BOOL StartProcessW(wchar_t* commandLine, BOOL inheritHandles, const wchar_t* folder, STARTUPINFOW* startup,
                   PROCESS_INFORMATION* process)
{
    BOOL started;
    for (int tries = 1; !(started = CreateProcessW(nullptr, commandLine, nullptr, nullptr, inheritHandles, 0, nullptr,
                                                   folder, startup, process)) &&
                        StartAgain(GetLastError(), tries);
         ++tries) {
    }
    return started;
}
