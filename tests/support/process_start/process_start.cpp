/*
 * Starts processes and repeats a start while its failure carries the platform's own error code.
 * Both start functions loop alike: the create call runs, and on failure the thread's last error
 * goes straight to StartAgain, which decides, pauses and puts that error back. A caller can
 * therefore read GetLastError after a FALSE return, whatever the message and the pause did to it.
 */
#include "process_start.h"

#include <cstdio>

bool IsPlatformStartError(DWORD error)
{
    return error == ERROR_INTERNAL_ERROR;
}

bool StartAgain(DWORD error, int tries)
{
    // tries counts the starts already made: with a limit of 4, the third failure still leads to
    // another start and the fourth ends the loop.
    bool again = IsPlatformStartError(error) && tries < ProcessStartTries;
    // Said where the test's output shows it; then the machine gets a moment, as the next start
    // would meet the same load.
    if (again) {
        fprintf(stderr, "Wine failed to start a process (error %lu, try %d of %d): trying again\n",
                static_cast<unsigned long>(error), tries, ProcessStartTries);
        // The pauses are 250, 500 and 750 ms, 1.5 s in all.
        Sleep(250 * tries);
    }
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
