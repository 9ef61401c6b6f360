// The Korvel clients' side of the exchange: the objects opened, the turn, the numbered request
// and the wait for its own reply.
#include "client_channel.h"
#include "client_channel_testing.h"

#include "protocol.h"

#include <cstring>
#include <initializer_list>

namespace {

// Whether an object is the service's: the service makes the Korvel clients' objects owned by
// LocalSystem, and an administrator may make an object owned by the Administrators. One of the
// same name that another account made first, before the service started, has that account as its
// owner, who may hold, signal or write it as it likes.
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

// The result of an open that failed: the service is not running when the name is not there.
ClientResult OpenFailed(DWORD* error)
{
    *error = GetLastError();
    return *error == ERROR_FILE_NOT_FOUND ? ClientNotRunning : ClientObjectForeign;
}

} // namespace

ClientResult OpenClientTurn(HANDLE* turn, DWORD* error)
{
    *turn = OpenMutexA(ClientTurnAccess, FALSE, ClientTurnMutexName);
    if (!*turn)
        return OpenFailed(error);
    *error = 0;
    if (IsServiceObject(*turn))
        return ClientOk;
    CloseHandle(*turn);
    *turn = nullptr;
    return ClientObjectForeign;
}

ClientResult OpenClientChannel(ClientChannel* client, DWORD* error)
{
    *client = ClientChannel{};
    ClientResult result = OpenClientTurn(&client->turn, error);
    if (result != ClientOk)
        return result;
    client->requestEvent = OpenEventA(ClientKorvelRequestAccess, FALSE, ClientKorvelRequestEventName);
    if (client->requestEvent)
        client->replyEvent = OpenEventA(ClientKorvelReplyAccess, FALSE, ClientKorvelReplyEventName);
    if (client->replyEvent)
        client->mapping = OpenFileMappingA(ClientKorvelRegionAccess, FALSE, ClientKorvelRegionName);
    if (!client->mapping)
        result = OpenFailed(error);
    for (HANDLE object : {client->requestEvent, client->replyEvent, client->mapping}) {
        if (result == ClientOk && !IsServiceObject(object))
            result = ClientObjectForeign;
    }
    if (result == ClientOk) {
        client->region = static_cast<KorvelRegion*>(
            MapViewOfFile(client->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, KorvelRegionSize));
        if (!client->region)
            result = OpenFailed(error);
    }
    if (result != ClientOk)
        CloseClientChannel(client);
    return result;
}

void CloseClientChannel(ClientChannel* client)
{
    if (client->region)
        UnmapViewOfFile(client->region);
    for (HANDLE handle : {client->mapping, client->replyEvent, client->requestEvent, client->turn}) {
        if (handle)
            CloseHandle(handle);
    }
    *client = ClientChannel{};
}

namespace {

// The region's numbers are read and written whole, each with a full barrier, so that the request
// text and the reply text reach the region, and are read, in their numbers' order.
LONG ReadNumber(const LONG* field)
{
    return InterlockedCompareExchange(const_cast<volatile LONG*>(field), 0, 0);
}

void WriteNumber(LONG* field, LONG number)
{
    InterlockedExchange(field, number);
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

// Waits for the turn among Korvel clients within timeoutMs. On ClientOk the caller holds it.
ClientResult TakeTurn(ClientChannel* client, DWORD timeoutMs)
{
    switch (WaitForSingleObject(client->turn, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // a client that died in its turn: its request, if any, is written over
        return ClientOk;
    case WAIT_TIMEOUT:
        return ClientTimedOut;
    default:
        client->failure = GetLastError();
        return ClientFailed;
    }
}

// Whether request number a came after b: numbers go round from MaxRequestNumber to 1, so by
// their distance forward, less than half the way round.
bool CameAfter(LONG a, LONG b)
{
    LONG forward = a >= b ? a - b : MaxRequestNumber - (b - a);
    return forward > 0 && forward < MaxRequestNumber / 2;
}

// A number that no request, reply or give-up in the region has: one after the latest of them
// (the clients write in turn; a request being written carries its number's negative).
LONG NextRequestNumber(const KorvelRegion* region)
{
    LONG latest = 0;
    for (LONG number : {ReadNumber(&region->requestNumber), ReadNumber(&region->replyNumber),
                        ReadNumber(&region->givenUpNumber)}) {
        if (number < 0)
            number = number == -MaxRequestNumber - 1 ? 0 : -number;
        if (number > 0 && (latest == 0 || CameAfter(number, latest)))
            latest = number;
    }
    return latest == MaxRequestNumber ? 1 : latest + 1;
}

// The steps of writing a request, in order (client_channel_testing.h).
enum WriteStep { NumberMarked, TextWritten, NumberWritten };

// Puts a request in the region under a new number, returned, up to and including step lastStep:
// the service reads no request while its number is below 1, nor one whose number changed while
// it read. The number is taken, as its negative, before the text is written.
LONG WriteRequestSteps(ClientChannel* client, const void* bytes, size_t size, WriteStep lastStep)
{
    KorvelRegion* region = client->region;
    LONG number = NextRequestNumber(region);
    WriteNumber(&region->requestNumber, -number);
    if (lastStep == NumberMarked)
        return number;
    memcpy(region->request, bytes, size < sizeof region->request ? size : sizeof region->request);
    if (lastStep == TextWritten)
        return number;
    WriteNumber(&region->requestNumber, number);
    return number;
}

LONG WriteRequest(ClientChannel* client, const void* bytes, size_t size)
{
    return WriteRequestSteps(client, bytes, size, NumberWritten);
}

// Copies the reply to request number, if the region holds it.
bool CopyReply(const KorvelRegion* region, LONG number, char* reply, size_t replySize)
{
    if (ReadNumber(&region->replyNumber) != number)
        return false;
    // The reply is at most 79 characters, but the region is shared: never trust it to end.
    size_t length = strnlen(region->reply, sizeof region->reply);
    if (length >= replySize)
        length = replySize - 1;
    memcpy(reply, region->reply, length);
    reply[length] = '\0';
    return true;
}

ClientResult Exchange(ClientChannel* client, const void* bytes, size_t size, char* reply,
                      size_t replySize, DWORD timeoutMs)
{
    LONG number = WriteRequest(client, bytes, size);
    if (!SetEvent(client->requestEvent)) {
        client->failure = GetLastError();
        return ClientFailed;
    }
    DWORD start = GetTickCount();
    for (;;) {
        ClientResult result = WaitFor(client, client->replyEvent, TimeLeft(start, timeoutMs));
        if (result == ClientOk && CopyReply(client->region, number, reply, replySize))
            return ClientOk;
        if (result == ClientFailed)
            return result;
        if (result == ClientTimedOut)
            break;
        // Another number: a reply that came too late for an earlier client. Ours is still to come.
    }
    // A reply that came just as the limit passed is still ours. Once the request is given up, a
    // reply under its number may be the service's answer to the give-up itself, and is not taken.
    if (CopyReply(client->region, number, reply, replySize))
        return ClientOk;
    // Given up either way: a service that has it ends it at its next look, rather than count for
    // nobody while every later client waits, and one that comes to it later passes it over.
    WriteNumber(&client->region->givenUpNumber, number);
    // The service has not taken the request while its signal is still there: taken back, it is
    // never served.
    return WaitForSingleObject(client->requestEvent, 0) == WAIT_OBJECT_0 ? ClientBusy : ClientTimedOut;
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

ClientResult WriteRequestUpTo(ClientChannel* client, const char* path, ClientWriteStep step, DWORD timeoutMs)
{
    ClientResult result = TakeTurn(client, timeoutMs);
    if (result != ClientOk || step == ClientTurnTaken)
        return result;
    WriteStep last = step == ClientNumberMarked ? NumberMarked : step == ClientTextWritten ? TextWritten : NumberWritten;
    WriteRequestSteps(client, path, strlen(path) + 1, last);
    if (step == ClientSignalled && !SetEvent(client->requestEvent)) {
        client->failure = GetLastError();
        return ClientFailed;
    }
    return ClientOk;
}
