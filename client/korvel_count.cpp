// KorvelCount: asks the Korvel service for the space count of each file named.
#include "client_channel.h"
#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exit statuses, from least to most serious; the most serious one met is returned.
enum ExitStatus : int {
    ExitCounted = 0,     // every file was counted
    ExitNotCounted = 1,  // a file could not be opened or read, or its path is too long
    ExitUsage = 2,
    ExitNotRunning = 3,  // the service's objects cannot be opened
    ExitNoReply = 4,     // no reply within the time limit, or the exchange failed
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

// Asks for the count of one file: shown is the name as the user gave it, and the service gets its
// full path, since it would resolve a relative one against its own current folder.
int CountOne(ClientChannel* client, const char* shown, unsigned long timeoutMs)
{
    char path[MAX_PATH];
    DWORD length = GetFullPathNameA(shown, sizeof path, path, nullptr);
    if (length == 0 || length >= sizeof path)
        snprintf(path, sizeof path, "%s", shown); // the service says what it makes of it
    if (strlen(path) > MaxPathLength) {
        fprintf(stderr, "KorvelCount: %s: its full path, %s, has %u characters; the service takes at most %u\n",
                shown, path, static_cast<unsigned>(strlen(path)), static_cast<unsigned>(MaxPathLength));
        return ExitNotCounted;
    }
    char reply[RegionSize];
    switch (ExchangeRequest(client, path, reply, sizeof reply, timeoutMs)) {
    case ClientOk:
        printf("%s: %s\n", shown, reply);
        fflush(stdout);
        return strncmp(reply, ErrorReplyPrefix, strlen(ErrorReplyPrefix)) == 0 ? ExitNotCounted : ExitCounted;
    case ClientPathTooLong:
        fprintf(stderr, "KorvelCount: %s: the path has %u characters; the service takes at most %u\n", shown,
                static_cast<unsigned>(strlen(path)), static_cast<unsigned>(MaxPathLength));
        return ExitNotCounted;
    case ClientTimedOut:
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
