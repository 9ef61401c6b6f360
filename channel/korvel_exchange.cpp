// The Korvel clients' numbered exchange (protocol.h's KorvelRegion): a request is read whole or
// not at all, and answered under its own number, so that a client knows its own reply.
#include "channel.h"
#include "channel_exchanges.h"
#include "channel_testing.h"

#include "protocol.h"

#include <cstring>

namespace {

// A 32-bit number of the region, read or written whole.
bool ReadKorvelNumber(const LONG* field, LONG* number)
{
    if (!channel.korvelMappingFound) {
        *number = InterlockedCompareExchange(const_cast<volatile LONG*>(field), 0, 0);
        return true;
    }
    return CopyFromRegion(true, field, number, sizeof *number);
}

bool WriteKorvelNumber(LONG* field, LONG number)
{
    if (!channel.korvelMappingFound) {
        InterlockedExchange(field, number);
        return true;
    }
    return CopyToRegion(true, field, &number, sizeof number);
}

} // namespace

RequestRead ReadKorvelRequest(char* str)
{
    KorvelRegion* region = channel.korvelView;
    LONG before = 0;
    LONG after = 0;
    LONG answered = 0;
    LONG givenUp = 0;
    if (!ReadKorvelNumber(&region->requestNumber, &before) ||
        !CopyFromRegion(channel.korvelMappingFound, region->request, str, MessageSize) ||
        !ReadKorvelNumber(&region->requestNumber, &after) || !ReadKorvelNumber(&region->replyNumber, &answered) ||
        !ReadKorvelNumber(&region->givenUpNumber, &givenUp))
        return RequestUnreadable;
    // A number that is not above 0 is a request being written (its writer signals once it is
    // done). A signal left over by a client that gave up can bring the next client's request
    // before that client's own signal does, which then finds it answered already.
    if (before <= 0 || before != after || before == answered || before == givenUp)
        return NoNewRequest;
    channel.requestNumberInHand = before;
    return RequestWhole;
}

bool SendKorvelReply(const char* reply)
{
    // The text first, then its number: a client that finds its number finds its whole reply.
    bool written = CopyToRegion(channel.korvelMappingFound, channel.korvelView->reply, reply, strlen(reply) + 1) &&
                   WriteKorvelNumber(&channel.korvelView->replyNumber, channel.requestNumberInHand);
    if (!written)
        LogChannelFailure("WriteProcessMemory", GetLastError(), 0);
    SetEvent(channel.korvelReplyEvent);
    return written;
}

bool KorvelRequestGivenUp()
{
    LONG givenUp = 0;
    return channel.korvelView && ReadKorvelNumber(&channel.korvelView->givenUpNumber, &givenUp) &&
           givenUp == channel.requestNumberInHand && givenUp != 0;
}
