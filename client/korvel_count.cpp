// KorvelCount: asks the Korvel service for the space count of each file named.
#include "count_request.h"
#include "file_matches.h"

#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Exit statuses, from least to most serious; the most serious one met is returned. They are the
// client library's result codes where those mean the same.
enum ExitStatus : int {
    ExitCounted = KORVEL_OK,              // every file was counted
    ExitNotCounted = KORVEL_NOT_COUNTED,  // a file could not be opened or read, or its path not sent
    ExitUsage = KORVEL_BAD_ARGUMENT,
    ExitNotRunning = KORVEL_NOT_RUNNING,  // the service's objects cannot be opened
    ExitNoReply = KORVEL_TIMED_OUT,       // no reply within the time limit, or the exchange failed
    ExitBusy = 5,                         // not taken in time behind earlier requests: taken back
    ExitTurnForeign = 6,                  // an object of the exchange is someone else's: nothing sent
};

constexpr unsigned long DefaultTimeoutMs = 10000;

// Writes text to a standard stream: to a console as UTF-16, which it shows whatever the code
// pages, and to a file or pipe as UTF-8, with CR LF line ends. Text of any length goes out whole.
void Write(DWORD stream, const wchar_t* text)
{
    HANDLE out = GetStdHandle(stream);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text, static_cast<DWORD>(wcslen(text)), &written, nullptr);
        return;
    }
    for (const wchar_t* at = text; *at;) {
        wchar_t lines[2 * 1024];
        size_t used = 0;
        // A chunk ends before a surrogate pair would be split.
        for (; *at && used + 3 < sizeof lines / sizeof *lines; ++at) {
            if (*at == L'\n')
                lines[used++] = L'\r';
            lines[used++] = *at;
        }
        if (IS_HIGH_SURROGATE(lines[used - 1]) && *at)
            lines[used++] = *at++;
        char utf8[3 * sizeof lines / sizeof *lines];
        int bytes = WideCharToMultiByte(CP_UTF8, 0, lines, static_cast<int>(used), utf8, sizeof utf8, nullptr, nullptr);
        WriteFile(out, utf8, bytes > 0 ? static_cast<DWORD>(bytes) : 0, &written, nullptr);
    }
}

// A text of any length, whole: a name listed below a deep folder, or typed, can have thousands of
// characters. vswprintf tells a text that did not fit by a negative count on Windows' runtime, and
// by the count it needed on mingw's: the buffer grows until it fits, up to a limit that only a
// text it cannot write at all (an encoding error) would reach.
std::wstring Formatted(const wchar_t* format, va_list args)
{
    constexpr size_t MostCharacters = size_t{1024} * 1024;
    std::wstring text(1024, L'\0');
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        int used = vswprintf(&text[0], text.size(), format, attempt);
        va_end(attempt);
        if (used >= 0 && static_cast<size_t>(used) < text.size()) {
            text.resize(static_cast<size_t>(used));
            return text;
        }
        if (text.size() >= MostCharacters) {
            text.resize(wcsnlen(text.c_str(), text.size() - 1));
            return text;
        }
        text.resize(used > 0 ? static_cast<size_t>(used) + 1 : 2 * text.size());
    }
}

void Say(DWORD stream, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring line = Formatted(format, args);
    va_end(args);
    Write(stream, line.c_str());
}

void PrintHelp()
{
    Say(STD_OUTPUT_HANDLE,
        L"usage: KorvelCount [/s] [--json] [--timeout MS] [--] FILE...\n"
        L"       KorvelCount --version\n"
        L"       KorvelCount /?\n"
        L"Asks the Korvel service for the number of space characters (bytes 0x20) in each FILE,\n"
        L"read in text mode (a disk file's text ends at its first Ctrl-Z byte).\n"
        L"Prints one line per file on standard output: \"FILE: COUNT\", or \"FILE: \" and the\n"
        L"service's error reply. Problems go to standard error. Redirected output is UTF-8.\n"
        L"\n"
        L"  /s            each FILE in its folder and in every folder below it, as dir /s does\n"
        L"                (KorvelCount /s C:\\docs\\*.txt); a FILE that is a folder stands for\n"
        L"                all of its files. Folders go in order of their names. Links\n"
        L"                (junctions, symbolic links) are not followed; other reparse points,\n"
        L"                such as the placeholders of cloud files, are walked as folders. A\n"
        L"                folder that cannot be read is said, and the rest is counted (exit\n"
        L"                status 1).\n"
        L"  --json, /json one JSON record per file instead of the lines, in one array:\n"
        L"                path, fullPath, count or error, and result (the client library's\n"
        L"                result code); UTF-8 when redirected. In PowerShell:\n"
        L"                KorvelCount --json *.txt | ConvertFrom-Json\n"
        L"  --timeout MS  how long to wait for each reply, in milliseconds (default %lu)\n"
        L"  --version     the program's version\n"
        L"  /?, -?, -h, --help  this text\n"
        L"  --            every word after it is a FILE\n"
        L"\n"
        L"Options are these words exactly, anywhere before --, in any case (/S is /s); every\n"
        L"other word is a FILE, so /dir/file.txt is the path \\dir\\file.txt. A file named like\n"
        L"an option is reached after -- (KorvelCount -- -h).\n"
        L"A relative path is taken from the current folder, and * and ? in a file name match\n"
        L"files as in other Windows commands. A file they find is sent by a form that names exactly\n"
        L"that file, trailing dots and spaces and names such as nul kept, or said to be out of\n"
        L"reach of a request. A request holds a full path of at most %u bytes in\n"
        L"the system's code page (%u); a longer path, or one with characters outside it, is sent\n"
        L"by its short (8.3) form where the volume has one.\n"
        L"Clients in one session take turns; the wait for a turn is bounded by the timeout too.\n"
        L"Each request has a number, and a reply is taken only under its own request's number:\n"
        L"one that comes too late for an earlier client never passes for a later one's.\n"
        L"\n"
        L"Exit status: 0 every file counted; 1 a file could not be counted (it could not be\n"
        L"opened or read, or its path could not be sent); 2 bad usage; 3 the service is not\n"
        L"running; 4 no reply within the time limit; 5 the service was still busy with an\n"
        L"earlier request for the whole time limit, and the request was taken back unserved;\n"
        L"6 an object of the clients' exchange was not made by the service, and nothing was sent.\n",
        DefaultTimeoutMs, static_cast<unsigned>(MaxPathLength), ServiceCodePage());
}

bool ParseTimeout(const wchar_t* text, unsigned long* timeoutMs)
{
    wchar_t* end = nullptr;
    unsigned long value = wcstoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 24ul * 3600 * 1000)
        return false;
    *timeoutMs = value;
    return true;
}

int Worse(int a, int b)
{
    return a > b ? a : b;
}

// How the results are printed: "FILE: COUNT" lines, or with --json one JSON record per file.
bool jsonOutput = false;
bool firstRecord = true;

std::string Utf8(const wchar_t* text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes > 0 ? bytes : 1, '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], bytes, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}

// One record: the name as given (or as listed below the argument's folder), the full path of the
// file the request was for, the count or the error text, and the client library's result code.
// Invalid UTF-16 in a name (a lone surrogate) comes out as U+FFFD: the output is valid UTF-8.
void PrintRecord(const wchar_t* shown, const wchar_t* fullPath, int result, const int64_t* spaces, const wchar_t* error)
{
    nlohmann::ordered_json record;
    record["path"] = Utf8(shown);
    record["fullPath"] = Utf8(fullPath);
    if (spaces)
        record["count"] = *spaces;
    else
        record["error"] = Utf8(error);
    record["result"] = result;
    std::string line = (firstRecord ? "\n" : ",\n") + record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    firstRecord = false;
    std::wstring wide(line.size() + 1, L'\0');
    int characters = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    if (characters > 0)
        Write(STD_OUTPUT_HANDLE, wide.c_str());
}

// A problem with one file, or with a folder: a line on standard error, and with --json its record.
void SayProblem(const wchar_t* shown, const wchar_t* fullPath, int result, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = Formatted(format, args);
    va_end(args);
    Say(STD_ERROR_HANDLE, L"KorvelCount: %ls: %ls\n", shown, text.c_str());
    if (jsonOutput)
        PrintRecord(shown, fullPath, result, nullptr, text.c_str());
}

// The service's reply as the user reads it. An error reply names the path as sent, which may be
// the short or the "\\?\" form: the user sees the full path instead.
std::wstring ReplyText(const CountRequest& request)
{
    wchar_t reply[RegionSize];
    if (!MultiByteToWideChar(ServiceCodePage(), 0, request.reply, -1, reply, RegionSize))
        reply[0] = L'\0';
    size_t prefix = strlen(ErrorReplyPrefix);
    size_t sent = strlen(request.sent);
    if (strncmp(request.reply, ErrorReplyPrefix, prefix) == 0 && strncmp(request.reply + prefix, request.sent, sent) == 0) {
        wchar_t tail[RegionSize];
        if (!MultiByteToWideChar(ServiceCodePage(), 0, request.reply + prefix + sent, -1, tail, RegionSize))
            tail[0] = L'\0';
        return std::wstring(reply, prefix) + request.fullPath + tail;
    }
    return reply;
}

// Prints what came of the request for one file, shown as the user gave it, and returns its exit
// status.
int Report(const wchar_t* shown, const CountRequest& request, int result, unsigned long timeoutMs)
{
    switch (result) {
    case KORVEL_OK:
    case KORVEL_NOT_COUNTED: {
        std::wstring reply = ReplyText(request);
        if (jsonOutput)
            PrintRecord(shown, request.fullPath, result, result == KORVEL_OK ? &request.spaces : nullptr, reply.c_str());
        else
            Say(STD_OUTPUT_HANDLE, L"%ls: %ls\n", shown, reply.c_str());
        return result == KORVEL_OK ? ExitCounted : ExitNotCounted;
    }
    case KORVEL_PATH_TOO_LONG:
        SayProblem(shown, request.fullPath, result,
                   L"its full path, %ls, has %u characters; a request holds at most %u, and the volume has no short name "
                   L"for it that fits",
                   request.fullPath, static_cast<unsigned>(wcslen(request.fullPath)), static_cast<unsigned>(MaxPathLength));
        return ExitNotCounted;
    case KORVEL_PATH_NOT_IN_CODE_PAGE:
        SayProblem(shown, request.fullPath, result,
                   L"its full path, %ls, has characters outside the system's code page (%u), which a request is written "
                   L"in, and the volume has no short name for it without them",
                   request.fullPath, ServiceCodePage());
        return ExitNotCounted;
    case KORVEL_TIMED_OUT:
        SayProblem(shown, request.fullPath, result, L"no reply from the service within %lu ms", timeoutMs);
        return ExitNoReply;
    case KORVEL_BUSY:
        SayProblem(shown, request.fullPath, result,
                   L"the service is still busy with an earlier request, and did not take this one within %lu ms; it "
                   L"was taken back unserved",
                   timeoutMs);
        return ExitBusy;
    default:
        SayProblem(shown, request.fullPath, result, L"the exchange with the service failed (error %lu)", request.failure);
        return ExitNoReply;
    }
}

// Asks for the count of one file, typed by the user: Windows' usual reading of what was typed.
int CountOne(ClientChannel* client, const wchar_t* shown, unsigned long timeoutMs)
{
    CountRequest request;
    int result = RequestCountW(client, shown, timeoutMs, &request);
    return Report(shown, request, result, timeoutMs);
}

struct CountingWalk {
    ClientChannel* client;
    unsigned long timeoutMs;
};

// Asks for the count of one file that a folder listed, by a form that names exactly that file.
int CountFound(const wchar_t* shown, const wchar_t* listed, void* context)
{
    CountingWalk* counting = static_cast<CountingWalk*>(context);
    CountRequest request;
    int result = RequestCountOfListedW(counting->client, listed, counting->timeoutMs, &request);
    return Report(shown, request, result, counting->timeoutMs);
}

void SayUnreadable(const wchar_t* shown, DWORD error, void*)
{
    SayProblem(shown, shown, KORVEL_NOT_COUNTED, L"the folder cannot be read (error %lu)", error);
}

// Counts the files that a name with * or ? matches (with subfolders, any name), folders left
// out; each is shown as the pattern's folder part followed by its path below it.
int CountMatches(ClientChannel* client, const wchar_t* pattern, bool subfolders, unsigned long timeoutMs)
{
    CountingWalk counting = {client, timeoutMs};
    MatchWalk walk = {CountFound, SayUnreadable, &counting, ExitNotRunning, ExitCounted, false, false};
    WalkMatches(pattern, subfolders, &walk);
    if (!walk.matched && walk.status < ExitNotRunning) {
        SayProblem(pattern, pattern, KORVEL_NOT_COUNTED, L"no file matches");
        return ExitNotCounted;
    }
    return walk.unreadable ? Worse(walk.status, ExitNotCounted) : walk.status;
}

bool IsOption(const wchar_t* word, const wchar_t* option)
{
    return _wcsicmp(word, option) == 0;
}

bool IsHelp(const wchar_t* word)
{
    return IsOption(word, L"/?") || IsOption(word, L"-?") || IsOption(word, L"-h") || IsOption(word, L"--help");
}

// What the command line asks for, besides its files.
struct CommandLine {
    unsigned long timeoutMs = DefaultTimeoutMs;
    bool subfolders = false;
    bool json = false;
};

enum ParseResult { ParsedFiles, ParsedHelp, ParsedVersion, ParsedBadUsage };

// Reads the options into *request and takes their words out of argv (nullptr), so that only the
// files are left.
ParseResult ParseArguments(int argc, wchar_t** argv, CommandLine* request)
{
    bool options = true;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* word = argv[i];
        if (options && IsHelp(word))
            return ParsedHelp;
        if (options && IsOption(word, L"--version"))
            return ParsedVersion;
        if (options && wcscmp(word, L"--") == 0) {
            options = false;
        } else if (options && IsOption(word, L"/s")) {
            request->subfolders = true;
        } else if (options && (IsOption(word, L"--json") || IsOption(word, L"/json"))) {
            request->json = true;
        } else if (options && IsOption(word, L"--timeout") && i + 1 < argc && ParseTimeout(argv[i + 1], &request->timeoutMs)) {
            argv[i++] = nullptr;
        } else if (options && wcsncmp(word, L"--", 2) == 0) {
            Say(STD_ERROR_HANDLE, L"KorvelCount: bad option '%ls'; see KorvelCount /?\n", word);
            return ParsedBadUsage;
        } else {
            ++files;
            continue;
        }
        argv[i] = nullptr;
    }
    if (files == 0) {
        Say(STD_ERROR_HANDLE, L"KorvelCount: no file named; see KorvelCount /?\n");
        return ParsedBadUsage;
    }
    return ParsedFiles;
}

} // namespace

// The arguments as UTF-16 (linked with -municode), so that any file name reaches the program.
// Help and the version are answered before the service is asked anything.
int wmain(int argc, wchar_t** argv)
{
    CommandLine request;
    switch (ParseArguments(argc, argv, &request)) {
    case ParsedHelp:
        PrintHelp();
        return ExitCounted;
    case ParsedVersion:
        Say(STD_OUTPUT_HANDLE, L"KorvelCount " KORVEL_VERSION "\n");
        return ExitCounted;
    case ParsedBadUsage:
        return ExitUsage;
    case ParsedFiles:
        break;
    }

    // With --json, standard output holds one JSON array whatever happens, a record a line.
    jsonOutput = request.json;
    if (jsonOutput)
        Write(STD_OUTPUT_HANDLE, L"[");
    ClientChannel client;
    DWORD error = 0;
    int status = ExitCounted;
    switch (OpenClientChannel(&client, &error)) {
    case ClientOk:
        break;
    case ClientObjectForeign:
        Say(STD_ERROR_HANDLE, L"KorvelCount: an object of the Korvel clients' exchange (%hs, %hs, %hs or %hs) was "
                              L"not made by the Korvel service (error %lu): someone else holds its name\n",
            ClientTurnMutexName, ClientKorvelRequestEventName, ClientKorvelReplyEventName, ClientKorvelRegionName, error);
        status = ExitTurnForeign;
        break;
    default:
        Say(STD_ERROR_HANDLE, L"KorvelCount: the Korvel service is not running (its objects cannot be opened: "
                              L"error %lu)\n", error);
        status = ExitNotRunning;
        break;
    }

    for (int i = 1; i < argc && status < ExitNotRunning; ++i) {
        const wchar_t* file = argv[i];
        if (!file)
            continue; // an option's word
        bool wildcard = wcspbrk(file, L"*?") != nullptr;
        status = Worse(status, wildcard || request.subfolders ? CountMatches(&client, file, request.subfolders, request.timeoutMs)
                                                              : CountOne(&client, file, request.timeoutMs));
    }
    CloseClientChannel(&client);
    if (jsonOutput)
        Write(STD_OUTPUT_HANDLE, L"\n]\n");
    return status;
}
