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
            "Asks the Korvel service for the number of space characters (bytes 0x20) in each FILE,\n"
            "read in text mode (a disk file's text ends at its first Ctrl-Z byte).\n"
            "Prints one line per file on standard output: \"FILE: COUNT\", or \"FILE: \" and the\n"
            "service's error reply. Problems go to standard error.\n"
            "\n"
            "  --timeout MS  how long to wait for each reply, in milliseconds (default %lu)\n"
            "  --help        this text\n"
            "\n"
            "A path may hold at most %u characters; the service resolves a relative path against\n"
            "its own current folder, so name files by their full path.\n"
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
        const char* path = argv[i];
        char reply[RegionSize];
        switch (ExchangeRequest(&client, path, reply, sizeof reply, timeoutMs)) {
        case ClientOk:
            printf("%s: %s\n", path, reply);
            if (strncmp(reply, ErrorReplyPrefix, strlen(ErrorReplyPrefix)) == 0)
                status = Worse(status, ExitNotCounted);
            break;
        case ClientPathTooLong:
            fprintf(stderr, "KorvelCount: %s: the path has %u characters; the service takes at most %u\n",
                    path, static_cast<unsigned>(strlen(path)), static_cast<unsigned>(MaxPathLength));
            status = Worse(status, ExitNotCounted);
            break;
        case ClientTimedOut:
            fprintf(stderr, "KorvelCount: %s: no reply from the service within %lu ms\n", path, timeoutMs);
            status = ExitNoReply;
            break;
        default:
            fprintf(stderr, "KorvelCount: %s: the exchange with the service failed (error %lu)\n",
                    path, GetLastError());
            status = ExitNoReply;
            break;
        }
        fflush(stdout);
    }
    CloseClientChannel(&client);
    return status;
}
