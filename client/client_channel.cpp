// The client's side of the exchange: the objects opened, the turn, the wait for an idle service, the request and its reply.
#include "client_channel.h"
#include "client_channel_testing.h"

#include "protocol.h"

#include <cstring>
#include <initializer_list>

namespace {

// Whether an object of the service's own is the service's: the service makes them owned by
// LocalSystem. One of the same name that another account made first, before the service started,
// has that account as its owner, who may hold or signal it as it likes.
bool IsServiceObject(HANDLE object)
{
    // An owner-only descriptor: its header and one SID.
    alignas(DWORD) BYTE descriptor[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed) &&
           GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// Opens the service's own objects. Returns ClientOk, ClientNotRunning when one is gone (a service
// that stops has just released them), or ClientTurnForeign: another kind of object under a name,
// a list that refuses this user, or an object of another owner.
ClientResult OpenServiceObjects(ClientChannel* client, DWORD* error)
{
    ClientResult turn = OpenClientTurn(&client->turn, error);
    if (turn != ClientOk)
        return turn;
    client->requestEvent = OpenEventA(ClientKorvelRequestAccess, FALSE, ClientKorvelRequestEventName);
    if (client->requestEvent)
        client->replyEvent = OpenEventA(ClientKorvelReplyAccess, FALSE, ClientKorvelReplyEventName);
    if (client->replyEvent)
        client->idleEvent = OpenEventA(ClientIdleAccess, FALSE, ClientIdleEventName);
    if (!client->idleEvent) {
        *error = GetLastError();
        return *error == ERROR_FILE_NOT_FOUND ? ClientNotRunning : ClientTurnForeign;
    }
    *error = 0;
    for (HANDLE object : {client->requestEvent, client->replyEvent, client->idleEvent}) {
        if (!IsServiceObject(object))
            return ClientTurnForeign;
    }
    return ClientOk;
}

} // namespace

ClientResult OpenClientTurn(HANDLE* turn, DWORD* error)
{
    *turn = OpenMutexA(ClientTurnAccess, FALSE, ClientTurnMutexName);
    if (!*turn) {
        *error = GetLastError();
        return *error == ERROR_FILE_NOT_FOUND ? ClientNotRunning : ClientTurnForeign;
    }
    *error = 0;
    if (IsServiceObject(*turn))
        return ClientOk;
    CloseHandle(*turn);
    *turn = nullptr;
    return ClientTurnForeign;
}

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
    ClientResult result = OpenServiceObjects(client, error);
    if (result != ClientOk)
        CloseClientChannel(client);
    return result;
}

void CloseClientChannel(ClientChannel* client)
{
    if (client->view)
        UnmapViewOfFile(client->view);
    for (HANDLE handle : {client->idleEvent, client->replyEvent, client->requestEvent, client->turn, client->mapping,
                          client->recvEvent, client->sendEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    *client = ClientChannel{};
}

namespace {

// Full barrier: the mark and the request text reach the region in this order.
void SetGivenUpMark(ClientChannel* client, LONG mark)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(client->view + GivenUpMarkOffset), mark);
}

ClientResult WaitFor(ClientChannel* client, HANDLE object, DWORD timeoutMs)
{
    switch (WaitForSingleObject(object, timeoutMs)) {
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

// How often a client looks again at a request text that an idle service has not taken yet.
constexpr DWORD UnsignalledRequestLookMs = 10;

// Waits, within timeoutMs from start, until the service has no request in hand and the region
// holds no request that it may be about to take (protocol.h). Returns ClientOk, ClientBusy, or
// ClientFailed.
ClientResult WaitForIdleService(ClientChannel* client, DWORD start, DWORD timeoutMs)
{
    char seen[MessageSize] = {};
    DWORD seenSince = 0;
    for (;;) {
        ClientResult result = WaitFor(client, client->idleEvent, TimeLeft(start, timeoutMs));
        if (result != ClientOk)
            return result == ClientTimedOut ? ClientBusy : result;
        if (!IsPendingRequest(client->view))
            return ClientOk;
        // The same text at an idle service all along: it was never signalled.
        DWORD now = GetTickCount();
        if (memcmp(seen, client->view, sizeof seen) != 0) {
            memcpy(seen, client->view, sizeof seen);
            seenSince = now;
        } else if (now - seenSince >= UnsignalledRequestGraceMs) {
            return ClientOk;
        }
        if (TimeLeft(start, timeoutMs) == 0)
            return ClientBusy;
        Sleep(UnsignalledRequestLookMs);
    }
}

// Waits for the turn among Korvel clients, then for an idle service, all within timeoutMs. On
// ClientOk the caller holds the turn.
ClientResult TakeTurn(ClientChannel* client, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    switch (WaitForSingleObject(client->turn, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // a client that died in its turn: the idle event and the region tell what it left
        break;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        client->failure = GetLastError();
        return ClientFailed;
    }
    ClientResult result = WaitForIdleService(client, start, timeoutMs);
    if (result != ClientOk)
        ReleaseMutex(client->turn);
    return result;
}

// Puts a request in the region, its given-up mark clear.
void WriteRequest(ClientChannel* client, const void* bytes, size_t size)
{
    // A reply that came too late for an earlier Korvel client, or after it died, must not pass
    // for ours: the service has signalled it before it was idle again.
    ResetEvent(client->replyEvent);
    SetGivenUpMark(client, NotGivenUp);
    memcpy(client->view, bytes, size < GivenUpMarkOffset ? size : GivenUpMarkOffset);
}

ClientResult Exchange(ClientChannel* client, const void* bytes, size_t size, char* reply,
                      size_t replySize, DWORD timeoutMs)
{
    WriteRequest(client, bytes, size);
    if (!SetEvent(client->requestEvent)) {
        client->failure = GetLastError();
        return ClientFailed;
    }
    ClientResult result = WaitFor(client, client->replyEvent, timeoutMs);
    // The service then ends the request at its next look, rather than count for nobody while
    // every later client waits.
    if (result == ClientTimedOut)
        SetGivenUpMark(client, GivenUpMark);
    if (result != ClientOk)
        return result;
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

ClientResult WriteRequestUnsignalled(ClientChannel* client, const char* path, DWORD timeoutMs)
{
    ClientResult result = TakeTurn(client, timeoutMs);
    if (result == ClientOk)
        WriteRequest(client, path, strlen(path) + 1);
    return result;
}
