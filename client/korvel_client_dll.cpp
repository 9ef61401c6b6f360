// KorvelClient.dll: the C interface of the client side, for programs in any language.
#include "count_request.h"

namespace {

// The channel's objects, but for the turn, are opened once and kept for the process's calls: their
// open and the checks of their owners cost more than a request itself (the bench's client calls).
// Calls from several threads share the kept handles but take the service one at a time, by the
// turn mutex, which each call opens for itself. Once open, the kept channel stays open for the
// process's life: its handles hold the objects, and a service that restarts finds them and serves
// on them.
SRWLOCK keptLock = SRWLOCK_INIT;
ClientChannel kept;
bool keptOpen = false;

// Copies the kept channel into *client, opened first unless it is open.
ClientResult CopyKeptChannel(ClientChannel* client, DWORD* error)
{
    AcquireSRWLockShared(&keptLock);
    bool open = keptOpen;
    *client = kept;
    ReleaseSRWLockShared(&keptLock);
    if (open)
        return ClientOk;
    AcquireSRWLockExclusive(&keptLock);
    ClientResult result = ClientOk;
    if (!keptOpen) {
        result = OpenClientChannel(&kept, error);
        if (result == ClientOk) {
            CloseHandle(kept.turn);
            kept.turn = nullptr;
            keptOpen = true;
        }
    }
    *client = kept;
    ReleaseSRWLockExclusive(&keptLock);
    return result;
}

int ResultOf(ClientResult result)
{
    return result == ClientObjectForeign ? KORVEL_TURN_FOREIGN : KORVEL_NOT_RUNNING;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved)
{
    // Unloaded by FreeLibrary (not at the process's end, when the handles go with it).
    if (reason == DLL_PROCESS_DETACH && !reserved && keptOpen)
        CloseClientChannel(&kept);
    return TRUE;
}

KORVEL_API int KORVEL_CALL KorvelCountSpacesW(const wchar_t* path, unsigned long timeoutMs, long long* spaces)
{
    if (!path || !spaces || timeoutMs == 0)
        return KORVEL_BAD_ARGUMENT;
    DWORD error = 0;
    HANDLE turn = nullptr;
    ClientResult opened = OpenClientTurn(&turn, &error);
    if (opened != ClientOk)
        return ResultOf(opened);
    // The call's own copy: its turn, and the failure code that the exchange writes.
    ClientChannel client;
    opened = CopyKeptChannel(&client, &error);
    if (opened != ClientOk) {
        CloseHandle(turn);
        return ResultOf(opened);
    }
    client.turn = turn;
    CountRequest request;
    int result = RequestCountW(&client, path, timeoutMs, &request);
    CloseHandle(turn);
    if (result == KORVEL_OK)
        *spaces = request.spaces;
    return result;
}

KORVEL_API int KORVEL_CALL KorvelCountSpaces(const char* path, unsigned long timeoutMs, long long* spaces)
{
    if (!path)
        return KORVEL_BAD_ARGUMENT;
    // The caller's text is in its own process's code page (CP_ACP), which a manifest may make
    // UTF-8. The same route as the UTF-16 form then encodes the request in the service's.
    wchar_t wide[1024];
    if (!MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, static_cast<int>(sizeof wide / sizeof *wide)))
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? KORVEL_PATH_TOO_LONG : KORVEL_PATH_NOT_IN_CODE_PAGE;
    return KorvelCountSpacesW(wide, timeoutMs, spaces);
}

KORVEL_API const char* KORVEL_CALL KorvelResultText(int result)
{
    switch (result) {
    case KORVEL_OK:
        return "counted";
    case KORVEL_NOT_COUNTED:
        return "the service could not open or read the file";
    case KORVEL_BAD_ARGUMENT:
        return "bad argument: a null pointer or a timeout of 0";
    case KORVEL_NOT_RUNNING:
        return "the Korvel service is not running";
    case KORVEL_TIMED_OUT:
        return "no reply from the service in time";
    case KORVEL_PATH_TOO_LONG:
        return "the full path is longer than the 79 bytes a request holds, and has no short form that fits";
    case KORVEL_PATH_NOT_IN_CODE_PAGE:
        return "the path has characters outside the system's ANSI code page, and no short form without them";
    case KORVEL_EXCHANGE_FAILED:
        return "the exchange with the service failed";
    case KORVEL_BUSY:
        return "the service is still busy with an earlier request and did not take this one in time; it was taken back unserved";
    case KORVEL_TURN_FOREIGN:
        return "an object of the clients' exchange was made by someone other than the service; nothing was sent";
    default:
        return "unknown result code";
    }
}

KORVEL_API const char* KORVEL_CALL KorvelVersion(void)
{
    return KORVEL_VERSION;
}

} // extern "C"
