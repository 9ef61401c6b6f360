#pragma once

// The texts of one request: its log lines, in the order the request loop writes them, and its
// replies.

#include "log.h"
#include "protocol.h"
#include "access/refusal.h"

constexpr char WaitClientLine[] = "WaitClient...";
constexpr char GetDataLine[] = "Get data!";
// Then the request's path, escaped for the log (EscapeForLog), then one of the result lines:
constexpr char CountedLineFormat[] = "(Server): file:%s, spaces = %lld\n";
constexpr char CantOpenFormat[] = "(Server)Can't open %s!"; // in the log, a refusal's reason follows
constexpr char CantReadLineFormat[] = "(Server)Can't read %s!";
constexpr char GivenUpLineFormat[] = "(Server)Gave up %s: its client no longer waits for the count";
// Then:
constexpr char SendReplyLine[] = "Send responce!";

// The replies: the count, or CantOpenFormat with the path as the client wrote it, cut to
// MessageSize.
constexpr char CountReplyFormat[] = "%lld";

namespace request_texts {
constexpr bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}
// The fixed part of a format: its length less its conversions.
constexpr size_t FixedLength(size_t formatSize, size_t conversionsLength)
{
    return formatSize - 1 - conversionsLength;
}
constexpr size_t LongestCount = sizeof "-9223372036854775808" - 1;
} // namespace request_texts

static_assert(request_texts::StartsWith(CantOpenFormat, ErrorReplyPrefix), "clients know an error reply by its start");
// Every line that carries a request's escaped text fits the log's line.
static_assert(request_texts::FixedLength(sizeof CantOpenFormat, 2) + EscapedTextSize - 1 + LongestRefusalReasonLength() <=
              MaxLogMessageLength);
static_assert(request_texts::FixedLength(sizeof CantReadLineFormat, 2) + EscapedTextSize - 1 <= MaxLogMessageLength);
static_assert(request_texts::FixedLength(sizeof GivenUpLineFormat, 2) + EscapedTextSize - 1 <= MaxLogMessageLength);
static_assert(request_texts::FixedLength(sizeof CountedLineFormat, 6) + EscapedTextSize - 1 + request_texts::LongestCount <=
              MaxLogMessageLength);
// And the count's reply fits the reply.
static_assert(request_texts::FixedLength(sizeof CountReplyFormat, 4) + request_texts::LongestCount < MessageSize);
