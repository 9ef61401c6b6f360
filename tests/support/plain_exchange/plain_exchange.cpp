// The plain exchange as any client does it.
#include "plain_exchange.h"

#include "protocol.h"

#include <cstring>
#include <initializer_list>

// Each open runs only if the one before it succeeded, so the single test of view covers all four
// steps, and the last error there is still that of the step that failed.
bool OpenPlainChannel(PlainChannel* plain)
{
    *plain = PlainChannel{};
    plain->sendEvent = OpenEventA(ClientEventAccess, FALSE, ClientSendEventName);
    if (plain->sendEvent)
        plain->recvEvent = OpenEventA(ClientEventAccess, FALSE, ClientRecvEventName);
    if (plain->recvEvent)
        plain->mapping = OpenFileMappingA(ClientRegionAccess, FALSE, ClientRegionName);
    if (plain->mapping)
        plain->view = static_cast<char*>(MapViewOfFile(plain->mapping, ClientRegionAccess, 0, 0, RegionSize));
    if (plain->view)
        return true;
    // Kept aside, because the closing calls can overwrite it.
    DWORD error = GetLastError();
    ClosePlainChannel(plain);
    SetLastError(error);
    return false;
}

// Takes a partly opened channel too, skipping null members.
void ClosePlainChannel(PlainChannel* plain)
{
    if (plain->view)
        UnmapViewOfFile(plain->view);
    for (HANDLE handle : {plain->mapping, plain->recvEvent, plain->sendEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    *plain = PlainChannel{};
}

void SendPlainRequest(PlainChannel* plain, const char* path)
{
    // The caller keeps path and its NUL within RegionSize. The copy comes before the signal, so
    // the woken reader finds the whole path.
    memcpy(plain->view, path, strlen(path) + 1);
    SetEvent(plain->sendEvent);
}

bool ReadPlainReply(PlainChannel* plain, DWORD timeoutMs, char* reply, size_t replySize)
{
    if (WaitForSingleObject(plain->recvEvent, timeoutMs) != WAIT_OBJECT_0)
        return false;
    // replySize must be at least 1: with 4, "12345" is cut to "123".
    size_t length = strnlen(plain->view, RegionSize);
    if (length >= replySize)
        length = replySize - 1;
    memcpy(reply, plain->view, length);
    reply[length] = '\0';
    return true;
}
