#include "request.h"

#include "log.h"
#include "space_count.h"

#include <cstdio>
#include <cstring>

namespace {

// Log lines get the full line buffer of the log, so that a long path is still named in full;
// replies are cut to MessageSize.
constexpr size_t LogLineSize = 256;

} // namespace

void FormatCantOpenReply(const char* path, char* reply)
{
    snprintf(reply, MessageSize, "(Server)Can't open %s!", path);
}

void ServeRequest(const char* str, char* reply)
{
    char line[LogLineSize];
    char message[MessageSize];
    int64_t spaces = 0;

    switch (CountFileSpaces(str, &spaces)) {
    case CountOk:
        snprintf(line, sizeof line, "(Server): file:%s, spaces = %lld\n", str,
                 static_cast<long long>(spaces));
        snprintf(message, sizeof message, "%lld", static_cast<long long>(spaces));
        break;
    case CountCantOpen:
        snprintf(line, sizeof line, "(Server)Can't open %s!", str);
        FormatCantOpenReply(str, message);
        break;
    case CountReadError:
        // A count cut short by a failed read would be a wrong answer, so the client gets the
        // error reply it already knows; the log tells the two cases apart.
        snprintf(line, sizeof line, "(Server)Can't read %s!", str);
        FormatCantOpenReply(str, message);
        break;
    }
    WriteLog(line);
    memcpy(reply, message, strlen(message) + 1);
}
