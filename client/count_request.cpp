// A file's path made into a request the service reads as that file, and its reply made into a count.
#include "count_request.h"

#include <cstdlib>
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

// How a path reads in the service's code page, the only text a request carries.
enum AnsiForm { AnsiFits, AnsiTooLong, AnsiInexact };

// Puts path into out (MessageSize bytes) when its ANSI form is exact (it reads back as the same
// characters) and at most MaxPathLength bytes.
AnsiForm ToAnsi(const wchar_t* path, char* out)
{
    char ansi[4 * 1024];
    wchar_t back[1024];
    UINT codePage = ServiceCodePage();
    int bytes = WideCharToMultiByte(codePage, 0, path, -1, ansi, sizeof ansi, nullptr, nullptr);
    int characters = bytes ? MultiByteToWideChar(codePage, 0, ansi, -1, back, static_cast<int>(std::size(back))) : 0;
    if (!characters || wcscmp(back, path) != 0)
        return AnsiInexact;
    if (strlen(ansi) > MaxPathLength)
        return AnsiTooLong;
    memcpy(out, ansi, strlen(ansi) + 1);
    return AnsiFits;
}

// Windows reads a typed path by its own rules: it strips trailing dots and spaces, and takes a
// device's name for the device. A full path that those rules leave as it is names the same file
// typed as listed.
bool ReadsAsItself(const wchar_t* fullPath)
{
    wchar_t read[1024];
    DWORD length = GetFullPathNameW(fullPath, static_cast<DWORD>(std::size(read)), read, nullptr);
    return length > 0 && length < std::size(read) && wcscmp(read, fullPath) == 0;
}

constexpr wchar_t LongPathPrefix[] = L"\\\\?\\";

// Formats into a path buffer, and says whether the whole text fit: a cut path would name another
// file, or none, so it is neither sent nor shortened. swprintf's count is negative when the text
// does not fit on Windows' runtime, and the count it needed on mingw's; what it leaves is ended.
template <size_t Size>
bool FormatPath(wchar_t (&path)[Size], const wchar_t* format, const wchar_t* first, const wchar_t* second = L"")
{
    int used = swprintf(path, Size, format, first, second);
    path[Size - 1] = L'\0';
    return used >= 0 && static_cast<size_t>(used) < Size;
}

int Exchange(ClientChannel* client, DWORD timeoutMs, CountRequest* request)
{
    request->reply[0] = '\0';
    ClientResult result = ExchangeRequest(client, request->sent, request->reply, sizeof request->reply, timeoutMs);
    request->failure = client->failure;
    switch (result) {
    case ClientOk:
        return ParseCount(request->reply, &request->spaces) ? KORVEL_OK : KORVEL_NOT_COUNTED;
    case ClientPathTooLong:
        return KORVEL_PATH_TOO_LONG;
    case ClientTimedOut:
        return KORVEL_TIMED_OUT;
    case ClientBusy:
        return KORVEL_BUSY;
    default:
        return KORVEL_EXCHANGE_FAILED;
    }
}

} // namespace

UINT ServiceCodePage()
{
    // What the system gives every process without a code page of its own in its manifest, the
    // service among them: the registry's ACP, which Windows' "UTF-8 for worldwide language
    // support" sets to 65001, else the system locale's ANSI code page.
    static const UINT codePage = [] {
        char text[16] = {};
        DWORD size = sizeof text;
        UINT number = 0;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP",
                         RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS)
            number = static_cast<UINT>(strtoul(text, nullptr, 10));
        if (!IsValidCodePage(number) &&
            !GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                            reinterpret_cast<LPWSTR>(&number), sizeof number / sizeof(WCHAR)))
            number = GetACP();
        return number;
    }();
    return codePage;
}

int RequestCountW(ClientChannel* client, const wchar_t* path, DWORD timeoutMs, CountRequest* request)
{
    DWORD length = GetFullPathNameW(path, static_cast<DWORD>(std::size(request->fullPath)), request->fullPath, nullptr);
    // The service says what it makes of a path that has no full form here; one too long for the
    // buffer is far too long for a request (KORVEL_PATH_TOO_LONG, its text cut).
    if ((length == 0 || length >= std::size(request->fullPath)) && !FormatPath(request->fullPath, L"%ls%ls", path))
        return KORVEL_PATH_TOO_LONG;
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

int RequestCountOfListedW(ClientChannel* client, const wchar_t* listed, DWORD timeoutMs, CountRequest* request)
{
    // The plain full path: "\\?\C:\x" is "C:\x", "\\?\UNC\host\x" is "\\host\x".
    const wchar_t* plain = wcsncmp(listed, LongPathPrefix, 4) == 0 ? listed + 4 : listed;
    bool unc = wcsncmp(plain, L"UNC\\", 4) == 0;
    // A path too long for the buffers is far too long for a request (KORVEL_PATH_TOO_LONG, its text
    // cut), and its short form is not looked for.
    if (!FormatPath(request->fullPath, L"%ls%ls", unc ? L"\\\\" : L"", unc ? plain + 4 : plain))
        return KORVEL_PATH_TOO_LONG;
    AnsiForm full = ToAnsi(request->fullPath, request->sent);
    if (full == AnsiFits && ReadsAsItself(request->fullPath))
        return Exchange(client, timeoutMs, request);
    // The "\\?\" form is passed to the file system as it stands.
    wchar_t exact[1024];
    if (!FormatPath(exact, L"%ls%ls", LongPathPrefix, unc ? plain : request->fullPath))
        return KORVEL_PATH_TOO_LONG;
    AnsiForm prefixed = ToAnsi(exact, request->sent);
    if (prefixed == AnsiFits)
        return Exchange(client, timeoutMs, request);
    wchar_t shortPath[1024];
    DWORD shortLength = GetShortPathNameW(exact, shortPath, static_cast<DWORD>(std::size(shortPath)));
    if (shortLength > 0 && shortLength < std::size(shortPath)) {
        const wchar_t* shortPlain = shortPath + (wcsncmp(shortPath, LongPathPrefix, 4) == 0 ? 4 : 0);
        if (!unc && ReadsAsItself(shortPlain) && ToAnsi(shortPlain, request->sent) == AnsiFits)
            return Exchange(client, timeoutMs, request);
        if (ToAnsi(shortPath, request->sent) == AnsiFits)
            return Exchange(client, timeoutMs, request);
    }
    return full == AnsiInexact || prefixed == AnsiInexact ? KORVEL_PATH_NOT_IN_CODE_PAGE : KORVEL_PATH_TOO_LONG;
}
