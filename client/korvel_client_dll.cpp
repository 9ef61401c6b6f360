// KorvelClient.dll: the C interface of the client side, for programs in any language.
#include "count_request.h"

extern "C" {

KORVEL_API int KORVEL_CALL KorvelCountSpacesW(const wchar_t* path, unsigned long timeoutMs, long long* spaces)
{
    if (!path || !spaces || timeoutMs == 0)
        return KORVEL_BAD_ARGUMENT;
    // Handles of its own for every call: calls from several threads share nothing.
    ClientChannel client;
    DWORD error = 0;
    switch (OpenClientChannel(&client, &error)) {
    case ClientOk:
        break;
    case ClientTurnForeign:
        return KORVEL_TURN_FOREIGN;
    default:
        return KORVEL_NOT_RUNNING;
    }
    CountRequest request;
    int result = RequestCountW(&client, path, timeoutMs, &request);
    CloseClientChannel(&client);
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
        return "the service is still busy with an earlier request; nothing was sent";
    case KORVEL_TURN_FOREIGN:
        return "the clients' turn mutex was made by someone other than the service; nothing was sent";
    default:
        return "unknown result code";
    }
}

KORVEL_API const char* KORVEL_CALL KorvelVersion(void)
{
    return KORVEL_VERSION;
}

} // extern "C"
