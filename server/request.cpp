// A request's log lines and reply, around its file work, which a worker does (worker_pool.h).
#include "request.h"

#include "workers/worker_pool.h"
#include "log.h"
#include "request_texts.h"

#include <cstdio>
#include <cstring>

namespace {

// Log lines get the full line of the log, so that a long path is still named in full; replies
// are cut to MessageSize. No text formatted here is cut but the "Can't open" reply, as the protocol
// has it: every line fits (the static_asserts of request_texts.h), so snprintf's counts go unused
// (void).
using LogLine = char[MaxLogMessageLength + 1];

void FormatCantOpenReply(const char* path, char* reply)
{
    (void)snprintf(reply, MessageSize, CantOpenFormat, path);
}

// The "Can't open" line of the log: the reply's text with the path escaped, and the reason of a
// refusal after it.
void FormatCantOpenLine(const char* shown, Refusal refusal, LogLine line)
{
    int used = snprintf(line, sizeof(LogLine), CantOpenFormat, shown);
    if (used >= 0 && static_cast<size_t>(used) < sizeof(LogLine))
        (void)snprintf(line + used, sizeof(LogLine) - used, "%s", RefusalReason(refusal));
}

} // namespace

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
    LogLine line;
    FormatCantOpenLine(shown, NotRefused, line);
    WriteLog(line);
    FormatCantOpenReply(str, reply);
}

void ServeRequest(const char* str, Worker* started, char* reply)
{
    // The log shows the path with its control bytes escaped; the reply carries it as it came.
    char shown[EscapedTextSize];
    EscapeForLog(str, shown, sizeof shown);
    LogLine line;
    char message[MessageSize];
    int64_t spaces = 0;
    Refusal refusal = NotRefused;

    switch (FinishFileWork(started ? started : StartFileWork(str), &spaces, &refusal)) {
    case CountOk:
        (void)snprintf(line, sizeof line, CountedLineFormat, shown, static_cast<long long>(spaces));
        (void)snprintf(message, sizeof message, CountReplyFormat, static_cast<long long>(spaces));
        break;
    case CountCantOpen:
        FormatCantOpenLine(shown, refusal, line);
        FormatCantOpenReply(str, message);
        break;
    case CountReadError:
        // A count cut short by a failed read would be a wrong answer, so the client gets the
        // error reply it already knows; the log tells the two cases apart.
        (void)snprintf(line, sizeof line, CantReadLineFormat, shown);
        FormatCantOpenReply(str, message);
        break;
    case CountGivenUp:
        // Nobody reads this reply; it is written so that the region holds a reply again, which
        // the next client waits for before it sends.
        (void)snprintf(line, sizeof line, GivenUpLineFormat, shown);
        FormatCantOpenReply(str, message);
        break;
    case CountStopped:
        // The stop gave the request up: it logs only its own lines, the loop sends no reply, and
        // the stop gives the request's signal back for the next service.
        line[0] = '\0';
        FormatCantOpenReply(str, message);
        break;
    }
    if (line[0])
        WriteLog(line);
    memcpy(reply, message, strlen(message) + 1);
}
