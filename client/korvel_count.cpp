// KorvelCount: asks the Korvel service for the space count of each file named.
#include "count_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exit statuses, from least to most serious; the most serious one met is returned. They are the
// client library's result codes where those mean the same.
enum ExitStatus : int {
    ExitCounted = KORVEL_OK,              // every file was counted
    ExitNotCounted = KORVEL_NOT_COUNTED,  // a file could not be opened or read, or its path is too long
    ExitUsage = KORVEL_BAD_ARGUMENT,
    ExitNotRunning = KORVEL_NOT_RUNNING,  // the service's objects cannot be opened
    ExitNoReply = KORVEL_TIMED_OUT,       // no reply within the time limit, or the exchange failed
};

constexpr unsigned long DefaultTimeoutMs = 10000;

void PrintHelp(FILE* out)
{
    fprintf(out,
            "usage: KorvelCount [--timeout MS] FILE...\n"
            "       KorvelCount --version\n"
            "Asks the Korvel service for the number of space characters (bytes 0x20) in each FILE,\n"
            "read in text mode (a disk file's text ends at its first Ctrl-Z byte).\n"
            "Prints one line per file on standard output: \"FILE: COUNT\", or \"FILE: \" and the\n"
            "service's error reply. Problems go to standard error.\n"
            "\n"
            "  --timeout MS  how long to wait for each reply, in milliseconds (default %lu)\n"
            "  --version     the program's version\n"
            "  --help        this text\n"
            "\n"
            "A relative path is taken from the current folder, and * and ? in a file name match\n"
            "files as in other Windows commands. The service takes a full path of at most %u\n"
            "characters.\n"
            "Clients in one session take turns; the wait for a turn is bounded by the timeout too.\n"
            "\n"
            "Exit status: 0 every file counted; 1 a file could not be counted (it could not be\n"
            "opened or read, or its path is too long); 2 bad usage; 3 the service is not running;\n"
            "4 no reply within the time limit.\n",
            DefaultTimeoutMs, static_cast<unsigned>(MaxPathLength));
}

bool ParseTimeout(const char* text, unsigned long* timeoutMs)
{
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 24ul * 3600 * 1000)
        return false;
    *timeoutMs = value;
    return true;
}

int Worse(int a, int b)
{
    return a > b ? a : b;
}

// Asks for the count of one file, shown as the user gave it.
int CountOne(ClientChannel* client, const char* shown, unsigned long timeoutMs)
{
    CountRequest request;
    int result = RequestCount(client, shown, timeoutMs, &request);
    switch (result) {
    case KORVEL_OK:
    case KORVEL_NOT_COUNTED:
        printf("%s: %s\n", shown, request.reply);
        fflush(stdout);
        return result == KORVEL_OK ? ExitCounted : ExitNotCounted;
    case KORVEL_PATH_TOO_LONG:
        fprintf(stderr, "KorvelCount: %s: its full path, %s, has %u characters; the service takes at most %u\n",
                shown, request.fullPath, static_cast<unsigned>(strlen(request.fullPath)),
                static_cast<unsigned>(MaxPathLength));
        return ExitNotCounted;
    case KORVEL_TIMED_OUT:
        fprintf(stderr, "KorvelCount: %s: no reply from the service within %lu ms\n", shown, timeoutMs);
        return ExitNoReply;
    default:
        fprintf(stderr, "KorvelCount: %s: the exchange with the service failed (error %lu)\n", shown, GetLastError());
        return ExitNoReply;
    }
}

// Counts the files that a name with * or ? matches, folders left out; each is shown as the
// pattern's folder part followed by the file's name.
int CountMatches(ClientChannel* client, const char* pattern, unsigned long timeoutMs)
{
    size_t folderLength = 0;
    for (size_t i = 0; pattern[i]; ++i) {
        if (pattern[i] == '\\' || pattern[i] == '/' || (i == 1 && pattern[i] == ':'))
            folderLength = i + 1;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    int status = ExitCounted;
    bool matched = false;
    for (BOOL more = search != INVALID_HANDLE_VALUE; more && status < ExitNotRunning; more = FindNextFileA(search, &found)) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        matched = true;
        char shown[MAX_PATH];
        snprintf(shown, sizeof shown, "%.*s%s", static_cast<int>(folderLength), pattern, found.cFileName);
        status = Worse(status, CountOne(client, shown, timeoutMs));
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    if (!matched) {
        fprintf(stderr, "KorvelCount: %s: no file matches\n", pattern);
        return ExitNotCounted;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long timeoutMs = DefaultTimeoutMs;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        if (strcmp(argv[first], "--help") == 0) {
            PrintHelp(stdout);
            return ExitCounted;
        }
        if (strcmp(argv[first], "--version") == 0) {
            printf("KorvelCount %s\n", KORVEL_VERSION);
            return ExitCounted;
        }
        if (strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(argv[first], "--timeout") == 0 && first + 1 < argc &&
            ParseTimeout(argv[first + 1], &timeoutMs)) {
            ++first;
            continue;
        }
        fprintf(stderr, "KorvelCount: bad option '%s'; see KorvelCount --help\n", argv[first]);
        return ExitUsage;
    }
    if (first == argc) {
        fprintf(stderr, "KorvelCount: no file named; see KorvelCount --help\n");
        return ExitUsage;
    }

    ClientChannel client;
    DWORD error = 0;
    if (OpenClientChannel(&client, &error) != ClientOk) {
        fprintf(stderr, "KorvelCount: the Korvel service is not running (its objects cannot be "
                        "opened: error %lu)\n", error);
        return ExitNotRunning;
    }

    int status = ExitCounted;
    for (int i = first; i < argc && status < ExitNotRunning; ++i) {
        bool wildcard = strpbrk(argv[i], "*?") != nullptr;
        status = Worse(status, wildcard ? CountMatches(&client, argv[i], timeoutMs) : CountOne(&client, argv[i], timeoutMs));
    }
    CloseClientChannel(&client);
    return status;
}
