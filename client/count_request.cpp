#include "count_request.h"

#include <cstring>
#include <cwchar>
#include <iterator>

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

// How a path reads in the ANSI code page, the only text a request carries.
enum AnsiForm { AnsiFits, AnsiTooLong, AnsiInexact };

// Puts path into out (MessageSize bytes) when its ANSI form is exact (it reads back as the same
// characters) and at most MaxPathLength bytes.
AnsiForm ToAnsi(const wchar_t* path, char* out)
{
    char ansi[4 * 1024];
    wchar_t back[1024];
    int bytes = WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, sizeof ansi, nullptr, nullptr);
    int characters = bytes ? MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, static_cast<int>(std::size(back))) : 0;
    if (!characters || wcscmp(back, path) != 0)
        return AnsiInexact;
    if (strlen(ansi) > MaxPathLength)
        return AnsiTooLong;
    memcpy(out, ansi, strlen(ansi) + 1);
    return AnsiFits;
}

int Exchange(ClientChannel* client, DWORD timeoutMs, CountRequest* request)
{
    request->reply[0] = '\0';
    switch (ExchangeRequest(client, request->sent, request->reply, sizeof request->reply, timeoutMs)) {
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

} // namespace

int RequestCountW(ClientChannel* client, const wchar_t* path, DWORD timeoutMs, CountRequest* request)
{
    DWORD length = GetFullPathNameW(path, static_cast<DWORD>(std::size(request->fullPath)), request->fullPath, nullptr);
    if (length == 0 || length >= std::size(request->fullPath))
        swprintf(request->fullPath, std::size(request->fullPath), L"%ls", path); // the service says what it makes of it
    AnsiForm full = ToAnsi(request->fullPath, request->sent);
    if (full != AnsiFits) {
        // The short form names the same file in 8.3 names, which are ASCII. Volumes may have none.
        wchar_t shortPath[1024];
        DWORD shortLength = GetShortPathNameW(request->fullPath, shortPath, static_cast<DWORD>(std::size(shortPath)));
        if (shortLength == 0 || shortLength >= std::size(shortPath) || ToAnsi(shortPath, request->sent) != AnsiFits)
            return full == AnsiInexact ? KORVEL_PATH_NOT_IN_CODE_PAGE : KORVEL_PATH_TOO_LONG;
    }
    return Exchange(client, timeoutMs, request);
}
