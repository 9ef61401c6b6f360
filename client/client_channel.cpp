#include "client_channel.h"
#include "client_channel_testing.h"

#include "protocol.h"

#include <cstring>
#include <initializer_list>

namespace {

// Whether the turn mutex is the service's own: the service makes it owned by LocalSystem. One of
// the same name that another account made first, before the service started, has that account as
// its owner, and its maker may hold it as long as it likes.
bool IsServiceTurn(HANDLE turn)
{
    // An owner-only descriptor: its header and one SID.
    alignas(DWORD) BYTE descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetKernelObjectSecurity(turn, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed) &&
           GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

} // namespace

ClientResult OpenClientChannel(ClientChannel* client, DWORD* error)
{
    *client = ClientChannel{};
    client->sendEvent = OpenEventA(ClientEventAccess, FALSE, ClientSendEventName);
    if (client->sendEvent)
        client->recvEvent = OpenEventA(ClientEventAccess, FALSE, ClientRecvEventName);
    if (client->recvEvent)
        client->mapping = OpenFileMappingA(ClientRegionAccess, FALSE, ClientRegionName);
    if (client->mapping)
        // The region's 100 bytes: a section that someone made under its name may be far larger.
        client->view = static_cast<char*>(MapViewOfFile(client->mapping, ClientRegionAccess, 0, 0, RegionSize));
    if (!client->view) {
        *error = GetLastError();
        CloseClientChannel(client);
        return ClientNotRunning;
    }
    client->turn = OpenMutexA(ClientTurnAccess, FALSE, ClientTurnMutexName);
    *error = client->turn ? 0 : GetLastError();
    // No mutex of the name: a service that stops has just released it with the others. Another
    // kind of object under the name, a list that refuses this user, or a mutex of another owner:
    // someone else took the name.
    bool gone = !client->turn && *error == ERROR_FILE_NOT_FOUND;
    if (!client->turn || !IsServiceTurn(client->turn)) {
        CloseClientChannel(client);
        return gone ? ClientNotRunning : ClientTurnForeign;
    }
    return ClientOk;
}

void CloseClientChannel(ClientChannel* client)
{
    if (client->view)
        UnmapViewOfFile(client->view);
    for (HANDLE handle : {client->turn, client->mapping, client->recvEvent, client->sendEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    *client = ClientChannel{};
}

namespace {

volatile LONG* MarkIn(ClientChannel* client, size_t offset)
{
    return reinterpret_cast<volatile LONG*>(client->view + offset);
}

volatile LONG* SentMarkIn(ClientChannel* client)
{
    return MarkIn(client, SentMarkOffset);
}

// Full barriers: the marks and the request text reach the region in this order.
void SetSentMark(ClientChannel* client, LONG mark)
{
    InterlockedExchange(SentMarkIn(client), mark);
}

void SetGivenUpMark(ClientChannel* client, LONG mark)
{
    InterlockedExchange(MarkIn(client, GivenUpMarkOffset), mark);
}

void SetWaitEnd(ClientChannel* client, DWORD tick)
{
    InterlockedExchange(MarkIn(client, WaitEndOffset), static_cast<LONG>(tick));
}

// The wait end of a request sent now. Ticks are compared as signed differences, so a limit of
// more than 2^31 ms (INFINITE, say) is kept as 2^31 - 1: nearly 25 days.
DWORD WaitEndFrom(DWORD timeoutMs)
{
    constexpr DWORD LongestComparable = 0x7FFFFFFF;
    return GetTickCount() + (timeoutMs < LongestComparable ? timeoutMs : LongestComparable);
}

// Gives the request in the region up: the time first, then the mark that it belongs to.
void GiveUp(ClientChannel* client)
{
    SetWaitEnd(client, GetTickCount());
    SetGivenUpMark(client, GivenUpMark);
}

// Ticks from the wait end in the region to now, negative before it; GetTickCount wraps.
LONG SinceWaitEnd(ClientChannel* client)
{
    return static_cast<LONG>(GetTickCount() - static_cast<DWORD>(InterlockedCompareExchange(MarkIn(client, WaitEndOffset), 0, 0)));
}

ClientResult WaitForReply(ClientChannel* client, DWORD timeoutMs)
{
    switch (WaitForSingleObject(client->recvEvent, timeoutMs)) {
    case WAIT_OBJECT_0:
        return ClientOk;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        client->failure = GetLastError();
        return ClientFailed;
    }
}

DWORD TimeLeft(DWORD start, DWORD timeoutMs)
{
    DWORD waited = GetTickCount() - start;
    return waited < timeoutMs ? timeoutMs - waited : 0;
}

// A request that the service has been, or will be, signalled for and has not answered yet.
bool ReplyOwed(ClientChannel* client)
{
    return IsPendingRequest(client->view) && InterlockedCompareExchange(SentMarkIn(client), 0, 0) == SentMark;
}

// Whether the reply owed to the request in the region will never come (protocol.h, the wait end).
// Gives up a request whose client died while it waited.
bool OwedReplyNeverComes(ClientChannel* client)
{
    if (InterlockedCompareExchange(MarkIn(client, GivenUpMarkOffset), 0, 0) == GivenUpMark)
        return SinceWaitEnd(client) > static_cast<LONG>(GivenUpAnsweredWithinMs);
    if (SinceWaitEnd(client) > 0)
        GiveUp(client);
    return false;
}

// How often a client waiting for an owed reply looks whether it will ever come.
constexpr DWORD OwedReplyLookMs = 1000;

// Waits for the turn, then for the reply still owed to an earlier request, all within timeoutMs.
// On ClientOk the caller holds the turn.
ClientResult TakeTurn(ClientChannel* client, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    switch (WaitForSingleObject(client->turn, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // a client that died in its turn: the sent mark tells what it left
        break;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        client->failure = GetLastError();
        return ClientFailed;
    }
    while (ReplyOwed(client) && !OwedReplyNeverComes(client)) {
        // The owed reply's signal wakes this wait; any other wake is checked against the region.
        DWORD left = TimeLeft(start, timeoutMs);
        ClientResult result = left ? WaitForReply(client, left < OwedReplyLookMs ? left : OwedReplyLookMs) : ClientTimedOut;
        if (result == ClientFailed || (left == 0 && ReplyOwed(client))) {
            ReleaseMutex(client->turn);
            return result == ClientFailed ? result : ClientBusy;
        }
    }
    return ClientOk;
}

// Puts a request in the region, its sent mark still clear.
void WriteRequest(ClientChannel* client, const void* bytes, size_t size)
{
    // A reply that came too late for an earlier client must not pass for ours.
    ResetEvent(client->recvEvent);
    SetSentMark(client, NotSent);
    SetGivenUpMark(client, NotGivenUp);
    memcpy(client->view, bytes, size < WaitEndOffset ? size : WaitEndOffset);
}

ClientResult Exchange(ClientChannel* client, const void* bytes, size_t size, char* reply,
                      size_t replySize, DWORD timeoutMs)
{
    WriteRequest(client, bytes, size);
    SetWaitEnd(client, WaitEndFrom(timeoutMs));
    SetSentMark(client, SentMark);
    if (!SetEvent(client->sendEvent)) {
        client->failure = GetLastError();
        SetSentMark(client, NotSent); // never sent: nobody waits for its reply
        return ClientFailed;
    }
    // The service writes a reply, logs a line and only then signals. A client that came in that
    // moment, after a client that gave up, is woken by that late signal while the region still
    // holds its own request: that is no reply, so it waits on for its own.
    for (DWORD start = GetTickCount();;) {
        ClientResult result = WaitForReply(client, TimeLeft(start, timeoutMs));
        // The service then ends the request at its next look, rather than count for nobody
        // while every later client waits.
        if (result == ClientTimedOut)
            GiveUp(client);
        if (result != ClientOk)
            return result;
        if (!IsPendingRequest(client->view))
            break;
    }
    // The reply is at most 79 characters, but the region is shared: never trust it to end.
    size_t length = strnlen(client->view, MessageSize);
    if (length >= replySize)
        length = replySize - 1;
    memcpy(reply, client->view, length);
    reply[length] = '\0';
    return ClientOk;
}

} // namespace

ClientResult ExchangeRawRequest(ClientChannel* client, const void* bytes, size_t size,
                                char* reply, size_t replySize, DWORD timeoutMs)
{
    ClientResult result = TakeTurn(client, timeoutMs);
    if (result != ClientOk)
        return result;
    result = Exchange(client, bytes, size, reply, replySize, timeoutMs);
    ReleaseMutex(client->turn);
    return result;
}

ClientResult ExchangeRequest(ClientChannel* client, const char* path, char* reply,
                             size_t replySize, DWORD timeoutMs)
{
    size_t length = strlen(path);
    if (length > MaxPathLength)
        return ClientPathTooLong;
    return ExchangeRawRequest(client, path, length + 1, reply, replySize, timeoutMs);
}

ClientResult WriteRequestUnsignalled(ClientChannel* client, const char* path, DWORD timeoutMs, bool marked)
{
    ClientResult result = TakeTurn(client, timeoutMs);
    if (result == ClientOk) {
        WriteRequest(client, path, strlen(path) + 1);
        if (marked) {
            SetWaitEnd(client, WaitEndFrom(timeoutMs));
            SetSentMark(client, SentMark);
        }
    }
    return result;
}
