#include "request.h"

#include "log.h"
#include "path_check.h"
#include "space_count.h"

#include <cstdio>
#include <cstring>

namespace {

// Log lines get the full line buffer of the log, so that a long path is still named in full;
// replies are cut to MessageSize.
constexpr size_t LogLineSize = 256;

// Why a path was refused before it was opened, for its log line; "" for a plain failed open.
const char* RefusalReason(PathKind kind)
{
    switch (kind) {
    case PathLocal:
    case PathUnresolved: // the empty path, say: it names nothing, so it is a plain failed open
        return "";
    case PathRemote:
        return " Refused: the path leaves this machine";
    case PathDiskOrVolume:
        return " Refused: the path names a disk or volume";
    case PathKernelName:
        return " Refused: the path names a kernel object";
    case PathNotServed:
        return " Refused: the path names no local file, pipe or DOS device";
    case OpenedRemote:
        return " Refused: the opened file is on another machine";
    case OpenedDiskOrVolume:
        return " Refused: the opened file is a disk or volume";
    case OpenedNotServed:
        return " Refused: the opened file is no local file, pipe or DOS device";
    case NoSessionUser:
        return " Refused: no user is logged on to the session";
    case OpenedNotReadable:
        return " Refused: the session's user may not read it";
    }
    return "";
}

// The longest line that carries a request's escaped text still fits the log's 253 characters.
static_assert(sizeof "(Server)Can't open ! Refused: the opened file is no local file, pipe or DOS device" - 1 + EscapedTextSize - 1 <= 253);
static_assert(sizeof "(Server): file:, spaces = -9223372036854775808\n" - 1 + EscapedTextSize - 1 <= 253);

CountResult CountIfLocal(const char* path, int64_t* spaces, PathKind* kind)
{
    *kind = ClassifyPath(path);
    return *kind == PathLocal ? CountFileSpaces(path, spaces, kind) : CountRefused;
}

} // namespace

void FormatCantOpenReply(const char* path, char* reply)
{
    snprintf(reply, MessageSize, "(Server)Can't open %s!", path);
}

void LogRequestPath(const char* str)
{
    char shown[EscapedTextSize];
    EscapeForLog(str, shown, sizeof shown);
    WriteLog(shown);
}

void RefuseOverlongRequest(const char* str, char* reply)
{
    char shown[EscapedTextSize];
    EscapeForLog(str, shown, sizeof shown);
    char line[LogLineSize];
    snprintf(line, sizeof line, "(Server)Can't open %s!", shown);
    WriteLog(line);
    FormatCantOpenReply(str, reply);
}

void ServeRequest(const char* str, char* reply)
{
    // The log shows the path with its control bytes escaped; the reply carries it as it came.
    char shown[EscapedTextSize];
    EscapeForLog(str, shown, sizeof shown);
    char line[LogLineSize];
    char message[MessageSize];
    int64_t spaces = 0;
    PathKind kind = PathLocal;

    switch (CountIfLocal(str, &spaces, &kind)) {
    case CountOk:
        snprintf(line, sizeof line, "(Server): file:%s, spaces = %lld\n", shown,
                 static_cast<long long>(spaces));
        snprintf(message, sizeof message, "%lld", static_cast<long long>(spaces));
        break;
    case CountCantOpen:
    case CountRefused:
        snprintf(line, sizeof line, "(Server)Can't open %s!%s", shown, RefusalReason(kind));
        FormatCantOpenReply(str, message);
        break;
    case CountReadError:
        // A count cut short by a failed read would be a wrong answer, so the client gets the
        // error reply it already knows; the log tells the two cases apart.
        snprintf(line, sizeof line, "(Server)Can't read %s!", shown);
        FormatCantOpenReply(str, message);
        break;
    }
    WriteLog(line);
    memcpy(reply, message, strlen(message) + 1);
}
