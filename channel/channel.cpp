// The channel's objects: made, protected and released here, and each request handed to the rules
// of its exchange (channel_exchanges.h).
#include "channel.h"
#include "channel_exchanges.h"
#include "channel_testing.h"

#include "access_lists.h"
#include "log.h"
#include "protocol.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

Channel channel;

namespace {

// Held by a thread inside the channel (EnterChannel), by InitServer, GrantChannelTo and
// CloseKernelObjects.
SRWLOCK channelLock = SRWLOCK_INIT;
bool channelReleased = false;

// Set by FailRegionReadsForTesting alone.
bool regionReadsFail = false;

// The logon granted the clients' rights (GrantChannelTo), or nullptr.
BYTE granteeSid[SECURITY_MAX_SID_SIZE];
PSID grantee = nullptr;

enum ObjectKind { AutoResetEvent, Mutex, Section };

// Every object of the channel, in the order it is made. The plain exchange's are used alike
// whether they are made or found, and LocalSystem becomes their owner: an owner may always read
// and change an object's list, so a user who made one first would otherwise keep the right to
// grant itself back what the list takes away. The Korvel clients' own are left as they are when
// found: clients know the service's by its owner, and refuse one that is not LocalSystem's.
struct ChannelObject {
    HANDLE Channel::*handle;
    bool Channel::*found; // nullptr: not needed
    ObjectKind kind;
    const char* name;
    DWORD size; // a section's
    DWORD fullAccess;
    DWORD clientAccess;
    bool korvelOwn;
    bool replyEvent; // found, it must be auto-reset, and it is reset
    const char* call; // as its failure is logged
};

enum ChannelObjectEntry { SendEventEntry, RecvEventEntry, RegionEntry, FirstKorvelEntry };
const ChannelObject ChannelObjects[] = {
    {&Channel::sendEvent, &Channel::sendEventFound, AutoResetEvent, SendEventName, 0, EVENT_ALL_ACCESS,
     ClientEventAccess, false, false, "CreateEvent"},
    {&Channel::recvEvent, nullptr, AutoResetEvent, RecvEventName, 0, EVENT_ALL_ACCESS, ClientEventAccess, false,
     true, "CreateEvent"},
    {&Channel::mapping, &Channel::mappingFound, Section, RegionName, RegionSize, SECTION_ALL_ACCESS,
     ClientRegionAccess, false, false, "CreateFileMapping"},
    {&Channel::turnMutex, nullptr, Mutex, TurnMutexName, 0, MUTEX_ALL_ACCESS, ClientTurnAccess, true, false,
     "CreateMutex"},
    {&Channel::korvelRequestEvent, &Channel::korvelRequestFound, AutoResetEvent, KorvelRequestEventName, 0,
     EVENT_ALL_ACCESS, ClientKorvelRequestAccess, true, false, "CreateEvent"},
    {&Channel::korvelReplyEvent, nullptr, AutoResetEvent, KorvelReplyEventName, 0, EVENT_ALL_ACCESS,
     ClientKorvelReplyAccess, true, true, "CreateEvent"},
    {&Channel::korvelMapping, &Channel::korvelMappingFound, Section, KorvelRegionName, KorvelRegionSize,
     SECTION_ALL_ACCESS, ClientKorvelRegionAccess, true, false, "CreateFileMapping"},
};
constexpr int ChannelObjectCount = static_cast<int>(sizeof ChannelObjects / sizeof ChannelObjects[0]);
static_assert(ChannelObjectCount > FirstKorvelEntry);

// ntdll's queries of an event's and a section's kind and state, which the Win32 API leaves out.
struct EventBasicInformation {
    LONG type; // 0: manual-reset (a notification event), 1: auto-reset (a synchronisation event)
    LONG state;
};
struct SectionBasicInformation {
    void* base;
    ULONG attributes; // SEC_FILE, SEC_IMAGE, SEC_COMMIT, SEC_RESERVE...
    LARGE_INTEGER size;
};
extern "C" LONG NTAPI NtQueryEvent(HANDLE, int, void*, ULONG, ULONG*);
extern "C" LONG NTAPI NtQuerySection(HANDLE, int, void*, ULONG, ULONG*);
constexpr int EventBasicInformationClass = 0;
constexpr int SectionBasicInformationClass = 0;

// Whether a found object is one the exchange can rest on. A reply event must be auto-reset: a
// manual-reset one would stay signalled through every client's wait, and each would read its own
// request as its reply. One whose kind cannot be read is not used either. The answer is the one
// Windows gives for a name held by another kind of object. (A found region must not be backed by
// a file: MapRegion.)
DWORD CheckFoundObject(const ChannelObject& o, HANDLE object)
{
    if (o.kind == AutoResetEvent && o.replyEvent) {
        bool signalled = false;
        bool autoReset = false;
        if (!ReadEventState(object, &signalled, &autoReset) || !autoReset)
            return ERROR_INVALID_HANDLE;
        ResetEvent(object); // a reply left from before this service started is owed to nobody
    }
    return ERROR_SUCCESS;
}

// Maps size bytes of a section, not the whole: one that a user made first under its name may be
// as large as they like, and mapped whole it would take a 32-bit service's address space. A
// section smaller than that cannot be mapped so (Windows sizes the check by the section; Wine
// rounds a section up to a page). A found section backed by a file is not used: a copy through it
// pages the file in, which may stall for as long as its file system likes, and the copy is made
// inside the channel, where the stop waits for it. Its view is given back, with the error Windows
// gives for a name held by another kind of object.
void* MapRegion(HANDLE mapping, DWORD size, bool found)
{
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!view || !found)
        return view;
    SectionBasicInformation info = {};
    if (NtQuerySection(mapping, SectionBasicInformationClass, &info, sizeof info, nullptr) >= 0 &&
        !(info.attributes & (SEC_FILE | SEC_IMAGE)))
        return view;
    UnmapViewOfFile(view);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// A list that cannot be set stays as it was, and the failure is logged.
void ProtectChannelObjects()
{
    for (const ChannelObject& o : ChannelObjects) {
        DWORD error = channel.*o.handle ? ProtectKernelObject(channel.*o.handle, o.fullAccess, o.clientAccess, grantee)
                                        : ERROR_SUCCESS;
        if (error != ERROR_SUCCESS)
            LogChannelFailure("SetSecurityInfo", error, 0);
    }
}

// Makes (or opens) one object of the table and protects it. Returns whether it did; on failure
// *error is the creation's code.
bool CreateChannelObject(ChannelObjectEntry entry, DWORD* error)
{
    const ChannelObject& o = ChannelObjects[entry];
    HANDLE object = o.kind == AutoResetEvent ? CreateEventA(nullptr, FALSE, FALSE, o.name)
                    : o.kind == Mutex        ? CreateMutexA(nullptr, FALSE, o.name)
                                             : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                                  o.size, o.name);
    DWORD created = GetLastError();
    if (!object) {
        *error = created;
        return false;
    }
    bool found = created == ERROR_ALREADY_EXISTS;
    DWORD unusable = found ? CheckFoundObject(o, object) : ERROR_SUCCESS;
    if (unusable != ERROR_SUCCESS) {
        CloseHandle(object);
        *error = unusable;
        return false;
    }
    channel.*o.handle = object;
    if (o.found)
        channel.*o.found = found;
    DWORD owned = !o.korvelOwn || !found ? OwnKernelObject(object) : ERROR_SUCCESS;
    DWORD protectedBy = ProtectKernelObject(object, o.fullAccess, o.clientAccess, grantee);
    DWORD failed = owned ? owned : protectedBy;
    if (failed == ERROR_SUCCESS)
        return true;
    LogChannelFailure("SetSecurityInfo", failed, 0);
    // One that the service made keeps the default list of LocalSystem's objects, which grants
    // users nothing. One that someone else made keeps its maker's list and owner: it is not used.
    if (!found)
        return true;
    CloseHandle(object);
    channel.*o.handle = nullptr;
    *error = failed;
    return false;
}

// The Korvel clients' objects; a failure is logged, and their clients refuse to send.
void CreateKorvelObjects()
{
    for (int entry = FirstKorvelEntry; entry < ChannelObjectCount; ++entry) {
        DWORD error = 0;
        if (!CreateChannelObject(static_cast<ChannelObjectEntry>(entry), &error))
            LogChannelFailure(ChannelObjects[entry].call, error, 0);
    }
    if (channel.korvelMapping) {
        channel.korvelView = static_cast<KorvelRegion*>(
            MapRegion(channel.korvelMapping, KorvelRegionSize, channel.korvelMappingFound));
        if (!channel.korvelView)
            LogChannelFailure("MapViewOfFile", GetLastError(), 0);
    }
}

int32_t CreateChannelObjects()
{
    DWORD sendError = 0;
    DWORD recvError = 0;
    bool events = CreateChannelObject(SendEventEntry, &sendError);
    events = CreateChannelObject(RecvEventEntry, &recvError) && events;
    WriteLog("Creating events\n");
    if (!events)
        return LogChannelFailure("CreateEvent", channel.sendEvent ? recvError : sendError, -1);

    DWORD error = 0;
    bool region = CreateChannelObject(RegionEntry, &error);
    WriteLog("Creating Mapped file\n");
    if (!region)
        return LogChannelFailure("CreateFileMapping", error, -2);
    channel.view = static_cast<char*>(MapRegion(channel.mapping, RegionSize, channel.mappingFound));
    if (!channel.view)
        return LogChannelFailure("MapViewOfFile", GetLastError(), -3);
    CreateKorvelObjects();
    return 0;
}

bool KorvelRequestInHand()
{
    return channel.requestInHand && channel.requestInHand == channel.korvelRequestEvent;
}

} // namespace

int32_t LogChannelFailure(const char* call, DWORD error, int32_t result)
{
    char message[MessageSize] = {};
    // A call's name and one number: it always fits.
    (void)snprintf(message, sizeof message, "%s: Error %ld\n", call, static_cast<long>(error));
    WriteLog(message);
    return result;
}

bool CopyFromRegion(bool found, const void* from, void* to, size_t size)
{
    if (regionReadsFail) {
        SetLastError(ERROR_NOACCESS);
        return false;
    }
    if (!found) {
        memcpy(to, from, size);
        return true;
    }
    SIZE_T copied = 0;
    return ReadProcessMemory(GetCurrentProcess(), from, to, size, &copied) && copied == size;
}

bool CopyToRegion(bool found, void* to, const void* from, size_t size)
{
    if (!found) {
        memcpy(to, from, size);
        return true;
    }
    SIZE_T copied = 0;
    return WriteProcessMemory(GetCurrentProcess(), to, from, size, &copied) && copied == size;
}

bool ReadEventState(HANDLE event, bool* signalled, bool* autoReset)
{
    EventBasicInformation info = {};
    if (NtQueryEvent(event, EventBasicInformationClass, &info, sizeof info, nullptr) < 0)
        return false;
    *signalled = info.state != 0;
    *autoReset = info.type == 1;
    return true;
}

bool EventSignalled(HANDLE event)
{
    bool signalled = false;
    bool autoReset = false;
    return ReadEventState(event, &signalled, &autoReset) && signalled;
}

int32_t InitServer()
{
    // Under the lock, so that a grant made meanwhile reaches every object.
    AcquireSRWLockExclusive(&channelLock);
    channelReleased = false;
    int32_t result = CreateChannelObjects();
    if (result == 0)
        StartPlainExchange();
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
    EndPlainExchange();
    AcquireSRWLockExclusive(&channelLock);
    if (channel.requestInHand)
        SetEvent(channel.requestInHand);
    ReleasePlainExchange();
    for (HANDLE handle : {channel.sendEvent, channel.recvEvent}) {
        if (handle)
            CloseHandle(handle);
    }
    if (channel.view)
        UnmapViewOfFile(channel.view);
    if (channel.korvelView)
        UnmapViewOfFile(channel.korvelView);
    for (HANDLE handle : {channel.mapping, channel.turnMutex, channel.korvelRequestEvent, channel.korvelReplyEvent,
                          channel.korvelMapping}) {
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

int RequestEvents(bool korvelFirst, HANDLE* events, DWORD* lookAgainMs)
{
    bool korvel = channel.korvelRequestEvent && channel.korvelReplyEvent && channel.korvelView;
    int count = 0;
    if (korvel && korvelFirst)
        events[count++] = channel.korvelRequestEvent;
    count += PlainRequestEvents(events + count, lookAgainMs);
    if (korvel && !korvelFirst)
        events[count++] = channel.korvelRequestEvent;
    return count;
}

bool IsKorvelRequestEvent(HANDLE event)
{
    return event && event == channel.korvelRequestEvent;
}

void TakeRequestSignal(HANDLE event)
{
    bool korvel = IsKorvelRequestEvent(event);
    channel.requestInHand = korvel ? channel.korvelRequestEvent : channel.sendEvent;
    channel.requestNumberInHand = 0;
    // A request event that someone else made may be manual-reset, and would stay signalled: the
    // loop would serve one signal for ever. Reset before the copy, so that a signal given after
    // it is kept for the next wait.
    if (korvel && channel.korvelRequestFound)
        ResetEvent(channel.korvelRequestEvent);
    if (!korvel)
        TakePlainRequestSignal();
}

RequestRead ReadRequestInHand(char* str)
{
    RequestRead read = KorvelRequestInHand() ? ReadKorvelRequest(str) : ReadPlainRequest(str);
    if (read == NoNewRequest)
        channel.requestInHand = nullptr;
    if (read != RequestUnreadable)
        return read;
    LogChannelFailure("ReadProcessMemory", GetLastError(), 0);
    // Its client waits for a reply that cannot come: it is woken, and reads the error reply of an
    // empty path where the region takes it, or else what the region holds.
    if (KorvelRequestInHand()) {
        SetEvent(channel.korvelReplyEvent);
    } else {
        char reply[MessageSize];
        (void)snprintf(reply, sizeof reply, "%s!", ErrorReplyPrefix);
        CopyToRegion(channel.mappingFound, channel.view, reply, strlen(reply) + 1);
        SignalPlainReply();
    }
    channel.requestInHand = nullptr;
    return RequestUnreadable;
}

bool SendReplyToRequestInHand(const char* reply)
{
    bool sent = KorvelRequestInHand() ? SendKorvelReply(reply) : SendPlainReply(reply);
    channel.requestInHand = nullptr;
    return sent;
}

bool RequestGivenUp()
{
    ChannelEntry inside;
    return inside.entered && KorvelRequestInHand() && KorvelRequestGivenUp();
}

void FailRegionReadsForTesting(bool fail)
{
    regionReadsFail = fail;
}
