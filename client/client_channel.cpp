#include "client_channel.h"

#include "access.h"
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
    if (!client->view) {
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
    for (HANDLE handle : {client->mapping, client->recvEvent, client->sendEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    *client = ClientChannel{};
}

ClientResult ExchangeRawRequest(ClientChannel* client, const void* bytes, size_t size,
                                char* reply, size_t replySize, DWORD timeoutMs)
{
    memcpy(client->view, bytes, size);
    if (!SetEvent(client->sendEvent))
        return ClientFailed;
    switch (WaitForSingleObject(client->recvEvent, timeoutMs)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        return ClientFailed;
    }
    // The reply is at most 79 characters, but the region is shared: never trust it to end.
    size_t length = strnlen(client->view, RegionSize);
    if (length >= replySize)
        length = replySize - 1;
    memcpy(reply, client->view, length);
    reply[length] = '\0';
    return ClientOk;
}

ClientResult ExchangeRequest(ClientChannel* client, const char* path, char* reply,
                             size_t replySize, DWORD timeoutMs)
{
    size_t length = strlen(path);
    if (length > MaxPathLength)
        return ClientPathTooLong;
    return ExchangeRawRequest(client, path, length + 1, reply, replySize, timeoutMs);
}
