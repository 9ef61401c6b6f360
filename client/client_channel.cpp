#include "client_channel.h"

#include "access_lists.h"
#include "protocol.h"

#include <cstring>
#include <initializer_list>

ClientResult OpenClientChannel(ClientChannel* client, DWORD* error)
{
    *client = ClientChannel{};
    client->sendEvent = OpenEventA(ClientEventAccess, FALSE, ClientSendEventName);
    if (client->sendEvent)
        client->recvEvent = OpenEventA(ClientEventAccess, FALSE, ClientRecvEventName);
    if (client->recvEvent)
        client->mapping = OpenFileMappingA(ClientRegionAccess, FALSE, ClientRegionName);
    if (client->mapping)
        client->view = static_cast<char*>(MapViewOfFile(client->mapping, ClientRegionAccess, 0, 0, 0));
    if (client->view)
        client->turn = CreateMutexA(nullptr, FALSE, ClientTurnMutexName);
    if (!client->turn) {
        *error = GetLastError();
        CloseClientChannel(client);
        return ClientNotRunning;
    }
    *error = 0;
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

ClientResult WaitForReply(HANDLE object, DWORD timeoutMs)
{
    switch (WaitForSingleObject(object, timeoutMs)) {
    case WAIT_OBJECT_0:
        return ClientOk;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        return ClientFailed;
    }
}

// After an exchange the region holds its reply: decimal digits or the error text. Anything else
// (but the empty region of a new channel) is a request whose reply has not been written yet.
bool RequestPending(const char* view)
{
    size_t length = strnlen(view, RegionSize);
    if (length == 0 || strncmp(view, ErrorReplyPrefix, strlen(ErrorReplyPrefix)) == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (view[i] < '0' || view[i] > '9')
            return true;
    }
    return false;
}

// Waits for the turn, then lets a reply still owed to an earlier client pass.
ClientResult TakeTurn(ClientChannel* client, DWORD timeoutMs)
{
    switch (WaitForSingleObject(client->turn, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // a client that died in its turn: the turn is ours now
        break;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        return ClientFailed;
    }
    if (RequestPending(client->view))
        WaitForSingleObject(client->recvEvent, timeoutMs);
    return ClientOk;
}

ClientResult Exchange(ClientChannel* client, const void* bytes, size_t size, char* reply,
                      size_t replySize, DWORD timeoutMs)
{
    // A reply that came too late for an earlier client must not pass for ours.
    ResetEvent(client->recvEvent);
    memcpy(client->view, bytes, size);
    if (!SetEvent(client->sendEvent))
        return ClientFailed;
    // The service writes a reply, logs a line and only then signals. A client that came in that
    // moment, after a client that gave up, is woken by that late signal while the region still
    // holds its own request: that is no reply, so it waits on for its own.
    for (DWORD start = GetTickCount();;) {
        DWORD waited = GetTickCount() - start;
        ClientResult result = WaitForReply(client->recvEvent, waited < timeoutMs ? timeoutMs - waited : 0);
        if (result != ClientOk)
            return result;
        if (!RequestPending(client->view))
            break;
    }
    // The reply is at most 79 characters, but the region is shared: never trust it to end.
    size_t length = strnlen(client->view, RegionSize);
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
