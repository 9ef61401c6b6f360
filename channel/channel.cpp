// The channel's objects: made, protected, copied through and released here alone.
#include "channel.h"

#include "access_lists.h"
#include "log.h"
#include "protocol.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Not in mingw's headers: an event's state, read without taking its signal.
extern "C" LONG NTAPI NtQueryEvent(HANDLE event, int infoClass, void* info, ULONG size, ULONG* returned);

Channel channel;

namespace {

// Held by a thread inside the channel (EnterChannel), by InitServer, GrantChannelTo and
// CloseKernelObjects.
SRWLOCK channelLock = SRWLOCK_INIT;
bool channelReleased = false;

// The logon granted the clients' rights (GrantChannelTo), or nullptr.
BYTE granteeSid[SECURITY_MAX_SID_SIZE];
PSID grantee = nullptr;

// Each object's list, from its kind; an object not made (yet) is left out.
void ProtectChannelObjects()
{
    const struct {
        HANDLE object;
        DWORD fullAccess;
        DWORD clientAccess;
    } objects[] = {
        {channel.sendEvent, EVENT_ALL_ACCESS, ClientEventAccess},
        {channel.recvEvent, EVENT_ALL_ACCESS, ClientEventAccess},
        {channel.mapping, SECTION_ALL_ACCESS, ClientRegionAccess},
        {channel.turnMutex, MUTEX_ALL_ACCESS, ClientTurnAccess},
        {channel.korvelRequestEvent, EVENT_ALL_ACCESS, ClientKorvelRequestAccess},
        {channel.korvelReplyEvent, EVENT_ALL_ACCESS, ClientKorvelReplyAccess},
        {channel.idleEvent, EVENT_ALL_ACCESS, ClientIdleAccess},
    };
    for (const auto& o : objects) {
        if (o.object)
            ProtectKernelObject(o.object, o.fullAccess, o.clientAccess, grantee);
    }
}

// An event that already exists under the name is opened instead; both cases are used alike.
// *found, when given, tells which. Either way LocalSystem becomes its owner: an owner may always
// read and change an object's list, so a user who made it first would otherwise keep the right to
// grant itself back what the list takes away.
HANDLE CreateExchangeEvent(const char* name, DWORD* error, bool* found)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name);
    if (!event) {
        *error = GetLastError();
        return nullptr;
    }
    if (found)
        *found = GetLastError() == ERROR_ALREADY_EXISTS;
    OwnKernelObject(event);
    ProtectKernelObject(event, EVENT_ALL_ACCESS, ClientEventAccess, grantee);
    return event;
}

// Logs "<call>: Error <code>" with a line feed, as every failed platform call of the channel does.
int32_t LogFailure(const char* call, DWORD error, int32_t result)
{
    char message[MessageSize] = {};
    snprintf(message, sizeof message, "%s: Error %ld\n", call, static_cast<long>(error));
    WriteLog(message);
    return result;
}

// The service's own objects are made after the others, so that clients find them only beside
// them. One of the name that already exists was made by someone else (or by a service before this
// one, which a client still holds): it is left as it is, and clients, which know the service's by
// its owner, refuse one that is not LocalSystem's.
HANDLE CreateOwnObject(HANDLE object, DWORD fullAccess, DWORD clientAccess, const char* call, bool* found)
{
    if (!object) {
        LogFailure(call, GetLastError(), 0);
        return nullptr;
    }
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (found)
        *found = existed;
    if (!existed)
        OwnKernelObject(object);
    ProtectKernelObject(object, fullAccess, clientAccess, grantee);
    return object;
}

void CreateOwnObjects()
{
    channel.turnMutex = CreateOwnObject(CreateMutexA(nullptr, FALSE, TurnMutexName), MUTEX_ALL_ACCESS,
                                        ClientTurnAccess, "CreateMutex", nullptr);
    channel.korvelRequestEvent =
        CreateOwnObject(CreateEventA(nullptr, FALSE, FALSE, KorvelRequestEventName), EVENT_ALL_ACCESS,
                        ClientKorvelRequestAccess, "CreateEvent", &channel.korvelRequestFound);
    channel.korvelReplyEvent = CreateOwnObject(CreateEventA(nullptr, FALSE, FALSE, KorvelReplyEventName),
                                               EVENT_ALL_ACCESS, ClientKorvelReplyAccess, "CreateEvent", nullptr);
    // Manual-reset: every Korvel client that waits for its turn sees the service idle. No request
    // is in hand yet: one sent now is served when the loop starts.
    channel.idleEvent = CreateOwnObject(CreateEventA(nullptr, TRUE, TRUE, IdleEventName), EVENT_ALL_ACCESS,
                                        ClientIdleAccess, "CreateEvent", nullptr);
}

int32_t CreateChannelObjects()
{
    DWORD error = 0;
    DWORD recvError = 0;
    channel.sendEvent = CreateExchangeEvent(SendEventName, &error, &channel.sendEventFound);
    channel.recvEvent = CreateExchangeEvent(RecvEventName, &recvError, nullptr);
    WriteLog("Creating events\n");
    if (!channel.sendEvent || !channel.recvEvent)
        return LogFailure("CreateEvent", channel.sendEvent ? recvError : error, -1);

    channel.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         RegionSize, RegionName);
    if (!channel.mapping)
        error = GetLastError();
    channel.mappingFound = channel.mapping && GetLastError() == ERROR_ALREADY_EXISTS;
    if (channel.mapping) {
        OwnKernelObject(channel.mapping); // a region found made, as an event found
        ProtectKernelObject(channel.mapping, SECTION_ALL_ACCESS, ClientRegionAccess, grantee);
    }
    WriteLog("Creating Mapped file\n");
    if (!channel.mapping)
        return LogFailure("CreateFileMapping", error, -2);

    // The region's own 100 bytes, not the whole section: one that a user made first under the
    // region's name may be as large as they like, and mapped whole it would take a 32-bit
    // service's address space. A section smaller than the region cannot be mapped so, and setup
    // fails here (Windows sizes the check by the section; Wine rounds a section up to a page).
    channel.view = static_cast<char*>(
        MapViewOfFile(channel.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, RegionSize));
    if (!channel.view)
        return LogFailure("MapViewOfFile", GetLastError(), -3);
    CreateOwnObjects();
    return 0;
}

} // namespace

int32_t InitServer()
{
    // Under the lock, so that a grant made meanwhile reaches every object.
    AcquireSRWLockExclusive(&channelLock);
    channelReleased = false;
    int32_t result = CreateChannelObjects();
    ReleaseSRWLockExclusive(&channelLock);
    return result;
}

void GrantChannelTo(PSID logon)
{
    AcquireSRWLockExclusive(&channelLock);
    grantee = logon && CopySid(sizeof granteeSid, granteeSid, logon) ? granteeSid : nullptr;
    if (!channelReleased)
        ProtectChannelObjects();
    ReleaseSRWLockExclusive(&channelLock);
}

void CloseKernelObjects()
{
    AcquireSRWLockExclusive(&channelLock);
    if (channel.requestInHand)
        SetEvent(channel.requestInHand);
    for (HANDLE handle : {channel.sendEvent, channel.recvEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    if (channel.view)
        UnmapViewOfFile(channel.view);
    for (HANDLE handle : {channel.mapping, channel.turnMutex, channel.korvelRequestEvent, channel.korvelReplyEvent,
                          channel.idleEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    channel = Channel{};
    channelReleased = true;
    WriteLog("All Kernel objects closed!");
    ReleaseSRWLockExclusive(&channelLock);
}

bool EnterChannel()
{
    AcquireSRWLockExclusive(&channelLock);
    if (!channelReleased)
        return true;
    ReleaseSRWLockExclusive(&channelLock);
    return false;
}

void LeaveChannel()
{
    ReleaseSRWLockExclusive(&channelLock);
}

namespace {

// Copies size bytes at offset of the region, inside the channel. The service's own region is a
// committed paging-file section, which a plain copy cannot fault on.
bool CopyFromRegion(size_t offset, void* to, size_t size)
{
    if (!channel.mappingFound) {
        memcpy(to, channel.view + offset, size);
        return true;
    }
    SIZE_T copied = 0;
    return ReadProcessMemory(GetCurrentProcess(), channel.view + offset, to, size, &copied) && copied == size;
}

} // namespace

bool ReadRegion(char* to, size_t size)
{
    if (CopyFromRegion(0, to, size))
        return true;
    LogFailure("ReadProcessMemory", GetLastError(), 0);
    return false;
}

namespace {

// Whether the request in hand came from a Korvel client, inside the channel.
bool KorvelRequestInHand()
{
    return channel.requestInHand && channel.requestInHand == channel.korvelRequestEvent;
}

} // namespace

bool RequestGivenUp()
{
    if (!EnterChannel())
        return false;
    LONG found = NotGivenUp;
    bool read = KorvelRequestInHand() && channel.view && CopyFromRegion(GivenUpMarkOffset, &found, sizeof found);
    LeaveChannel();
    return read && found == GivenUpMark;
}

void SetRequestInHand(HANDLE event)
{
    channel.requestInHand = event;
    if (channel.idleEvent) {
        if (event)
            ResetEvent(channel.idleEvent);
        else
            SetEvent(channel.idleEvent);
    }
}

bool SignalReply()
{
    bool korvel = KorvelRequestInHand();
    SetEvent(korvel ? channel.korvelReplyEvent : channel.recvEvent);
    if (korvel)
        SetRequestInHand(nullptr);
    else
        channel.requestInHand = nullptr;
    return !korvel;
}

bool PlainReplyTaken()
{
    struct {
        int type;
        LONG state;
    } info = {};
    return NtQueryEvent(channel.recvEvent, 0 /* EventBasicInformation */, &info, sizeof info, nullptr) == 0 &&
           info.state == 0;
}

bool WriteRegion(const char* from, size_t size)
{
    if (!channel.mappingFound) {
        memcpy(channel.view, from, size);
        return true;
    }
    SIZE_T copied = 0;
    if (WriteProcessMemory(GetCurrentProcess(), channel.view, from, size, &copied) && copied == size)
        return true;
    LogFailure("WriteProcessMemory", GetLastError(), 0);
    return false;
}
