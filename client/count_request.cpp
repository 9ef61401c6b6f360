#include "count_request.h"

#include <cstdio>
#include <cstring>

namespace {

// A reply is the count in decimal digits, or an error text.
bool ParseCount(const char* reply, int64_t* spaces)
{
    if (!*reply)
        return false;
    int64_t value = 0;
    for (const char* at = reply; *at; ++at) {
        if (*at < '0' || *at > '9' || value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*at - '0');
    }
    *spaces = value;
    return true;
}

} // namespace

int RequestCount(ClientChannel* client, const char* path, DWORD timeoutMs, CountRequest* request)
{
    DWORD length = GetFullPathNameA(path, sizeof request->fullPath, request->fullPath, nullptr);
    if (length == 0 || length >= sizeof request->fullPath)
        snprintf(request->fullPath, sizeof request->fullPath, "%s", path); // the service says what it makes of it
    if (strlen(request->fullPath) > MaxPathLength)
        return KORVEL_PATH_TOO_LONG;
    request->reply[0] = '\0';
    switch (ExchangeRequest(client, request->fullPath, request->reply, sizeof request->reply, timeoutMs)) {
    case ClientOk:
        return ParseCount(request->reply, &request->spaces) ? KORVEL_OK : KORVEL_NOT_COUNTED;
    case ClientPathTooLong:
        return KORVEL_PATH_TOO_LONG;
    case ClientTimedOut:
        return KORVEL_TIMED_OUT;
    default:
        return KORVEL_EXCHANGE_FAILED;
    }
}
