// The channel's objects: made, protected, copied through and released here alone.
#include "channel.h"
#include "channel_testing.h"

#include "access_lists.h"
#include "log.h"
#include "protocol.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

Channel channel;

namespace {

// Held by a thread inside the channel (EnterChannel), by InitServer, GrantChannelTo and
// CloseKernelObjects.
SRWLOCK channelLock = SRWLOCK_INIT;
bool channelReleased = false;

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
    const char* call; // as its failure is logged
};

enum ChannelObjectEntry { SendEventEntry, RecvEventEntry, RegionEntry, FirstKorvelEntry };
const ChannelObject ChannelObjects[] = {
    {&Channel::sendEvent, &Channel::sendEventFound, AutoResetEvent, SendEventName, 0, EVENT_ALL_ACCESS,
     ClientEventAccess, false, "CreateEvent"},
    {&Channel::recvEvent, nullptr, AutoResetEvent, RecvEventName, 0, EVENT_ALL_ACCESS, ClientEventAccess, false,
     "CreateEvent"},
    {&Channel::mapping, &Channel::mappingFound, Section, RegionName, RegionSize, SECTION_ALL_ACCESS,
     ClientRegionAccess, false, "CreateFileMapping"},
    {&Channel::turnMutex, nullptr, Mutex, TurnMutexName, 0, MUTEX_ALL_ACCESS, ClientTurnAccess, true,
     "CreateMutex"},
    {&Channel::korvelRequestEvent, &Channel::korvelRequestFound, AutoResetEvent, KorvelRequestEventName, 0,
     EVENT_ALL_ACCESS, ClientKorvelRequestAccess, true, "CreateEvent"},
    {&Channel::korvelReplyEvent, nullptr, AutoResetEvent, KorvelReplyEventName, 0, EVENT_ALL_ACCESS,
     ClientKorvelReplyAccess, true, "CreateEvent"},
    {&Channel::korvelMapping, &Channel::korvelMappingFound, Section, KorvelRegionName, KorvelRegionSize,
     SECTION_ALL_ACCESS, ClientKorvelRegionAccess, true, "CreateFileMapping"},
};
constexpr int ChannelObjectCount = static_cast<int>(sizeof ChannelObjects / sizeof ChannelObjects[0]);
static_assert(ChannelObjectCount > FirstKorvelEntry);

// Logs "<call>: Error <code>" with a line feed, as every failed platform call of the channel does.
int32_t LogFailure(const char* call, DWORD error, int32_t result)
{
    char message[MessageSize] = {};
    snprintf(message, sizeof message, "%s: Error %ld\n", call, static_cast<long>(error));
    WriteLog(message);
    return result;
}

// A list that cannot be set stays as it was, and the failure is logged.
void ProtectChannelObjects()
{
    for (const ChannelObject& o : ChannelObjects) {
        DWORD error = channel.*o.handle ? ProtectKernelObject(channel.*o.handle, o.fullAccess, o.clientAccess, grantee)
                                        : ERROR_SUCCESS;
        if (error != ERROR_SUCCESS)
            LogFailure("SetSecurityInfo", error, 0);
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
    channel.*o.handle = object;
    if (!object) {
        *error = created;
        return false;
    }
    bool found = created == ERROR_ALREADY_EXISTS;
    if (o.found)
        channel.*o.found = found;
    DWORD owned = !o.korvelOwn || !found ? OwnKernelObject(object) : ERROR_SUCCESS;
    DWORD protectedBy = ProtectKernelObject(object, o.fullAccess, o.clientAccess, grantee);
    DWORD failed = owned ? owned : protectedBy;
    if (failed == ERROR_SUCCESS)
        return true;
    LogFailure("SetSecurityInfo", failed, 0);
    // One that the service made keeps the default list of LocalSystem's objects, which grants
    // users nothing. One that someone else made keeps its maker's list and owner: it is not used.
    if (!found)
        return true;
    CloseHandle(object);
    channel.*o.handle = nullptr;
    *error = failed;
    return false;
}

// Maps size bytes of a section, not the whole: one that a user made first under its name may be
// as large as they like, and mapped whole it would take a 32-bit service's address space. A
// section smaller than that cannot be mapped so (Windows sizes the check by the section; Wine
// rounds a section up to a page).
void* MapRegion(HANDLE mapping, DWORD size)
{
    return MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
}

// The Korvel clients' objects; a failure is logged, and their clients refuse to send.
void CreateKorvelObjects()
{
    for (int entry = FirstKorvelEntry; entry < ChannelObjectCount; ++entry) {
        DWORD error = 0;
        if (!CreateChannelObject(static_cast<ChannelObjectEntry>(entry), &error))
            LogFailure(ChannelObjects[entry].call, error, 0);
    }
    if (channel.korvelMapping) {
        channel.korvelView = static_cast<KorvelRegion*>(MapRegion(channel.korvelMapping, KorvelRegionSize));
        if (!channel.korvelView)
            LogFailure("MapViewOfFile", GetLastError(), 0);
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
        return LogFailure("CreateEvent", channel.sendEvent ? recvError : sendError, -1);

    DWORD error = 0;
    bool region = CreateChannelObject(RegionEntry, &error);
    WriteLog("Creating Mapped file\n");
    if (!region)
        return LogFailure("CreateFileMapping", error, -2);
    channel.view = static_cast<char*>(MapRegion(channel.mapping, RegionSize));
    if (!channel.view)
        return LogFailure("MapViewOfFile", GetLastError(), -3);
    CreateKorvelObjects();
    return 0;
}

// Copies size bytes between the service and a region, inside the channel. The service's own
// region is a committed paging-file section, which a plain copy cannot fault on. One that someone
// else made may be a section whose pages were never committed, or a file's that the system cannot
// page in: access to it would fault, so it is copied by calls that fail instead.
bool CopyFromRegion(bool found, const void* from, void* to, size_t size)
{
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

// A 32-bit number of the Korvel region, read or written whole.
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

bool KorvelRequestInHand()
{
    return channel.requestInHand && channel.requestInHand == channel.korvelRequestEvent;
}

// The plain replies' signal that nobody has taken yet: UntakenReplyResetMs after it was given, a
// timer of the thread pool takes it back (a wait that does not block), whatever the loop does.
PTP_TIMER untakenReplyTimer = nullptr;
DWORD plainReplyGivenAt = 0; // inside the channel

// A callback that the timer had begun for an earlier reply just as a later one set it again
// finds the later one too young, and leaves it to the time set for it. The timer may come early
// by the tick's granularity.
constexpr DWORD TimerGranularityMs = 500;

void CALLBACK TakeBackUntakenReply(PTP_CALLBACK_INSTANCE, void*, PTP_TIMER)
{
    ChannelEntry inside;
    if (inside.entered && GetTickCount() - plainReplyGivenAt + TimerGranularityMs >= UntakenReplyResetMs &&
        WaitForSingleObject(channel.recvEvent, 0) == WAIT_OBJECT_0) {
        ResetEvent(channel.recvEvent); // one found made manual-reset stays signalled through a wait
        WriteLog(UntakenReplyResetLine);
    }
}

// Each plain reply starts the time again: only the last one's signal can still be waiting.
void WatchPlainReply()
{
    plainReplyGivenAt = GetTickCount();
    if (!untakenReplyTimer)
        return;
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(UntakenReplyResetMs) * 10000); // relative, 100 ns
    FILETIME dueTime = {due.LowPart, due.HighPart};
    SetThreadpoolTimer(untakenReplyTimer, &dueTime, 0, 0);
}

// Signals the reply event of the request in hand's kind; none is in hand then.
void SignalReplyToRequestInHand()
{
    bool korvel = KorvelRequestInHand();
    SetEvent(korvel ? channel.korvelReplyEvent : channel.recvEvent);
    if (!korvel)
        WatchPlainReply();
    channel.requestInHand = nullptr;
}

} // namespace

int32_t InitServer()
{
    // Under the lock, so that a grant made meanwhile reaches every object.
    AcquireSRWLockExclusive(&channelLock);
    channelReleased = false;
    int32_t result = CreateChannelObjects();
    if (result == 0) {
        untakenReplyTimer = CreateThreadpoolTimer(TakeBackUntakenReply, nullptr, nullptr);
        if (!untakenReplyTimer)
            LogFailure("CreateThreadpoolTimer", GetLastError(), 0);
    }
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

void StopTakingBackReplies()
{
    // Taken under the lock, so that no reply sets it again; cancelled outside it, since its
    // callback enters the channel and this waits for the callback to end.
    AcquireSRWLockExclusive(&channelLock);
    PTP_TIMER timer = untakenReplyTimer;
    untakenReplyTimer = nullptr;
    ReleaseSRWLockExclusive(&channelLock);
    if (timer) {
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        CloseThreadpoolTimer(timer);
    }
}

void CloseKernelObjects()
{
    StopTakingBackReplies();
    AcquireSRWLockExclusive(&channelLock);
    if (channel.requestInHand)
        SetEvent(channel.requestInHand);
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

int RequestEvents(HANDLE* events)
{
    int count = 0;
    events[count++] = channel.sendEvent;
    if (channel.korvelRequestEvent && channel.korvelReplyEvent && channel.korvelView)
        events[count++] = channel.korvelRequestEvent;
    return count;
}

void TakeRequestSignal(HANDLE event)
{
    channel.requestInHand = event;
    channel.requestNumberInHand = 0;
    // A request event that someone else made may be manual-reset, and would stay signalled: the
    // loop would serve one signal for ever. Reset before the copy, so that a signal given after
    // it is kept for the next wait.
    if ((event == channel.sendEvent && channel.sendEventFound) ||
        (event == channel.korvelRequestEvent && channel.korvelRequestFound))
        ResetEvent(event);
}

RequestRead ReadRequestInHand(char* str)
{
    bool korvel = KorvelRequestInHand();
    bool read = false;
    if (!korvel) {
        read = CopyFromRegion(channel.mappingFound, channel.view, str, MessageSize);
    } else {
        KorvelRegion* region = channel.korvelView;
        LONG before = 0;
        LONG after = 0;
        LONG answered = 0;
        LONG givenUp = 0;
        read = ReadKorvelNumber(&region->requestNumber, &before) &&
               CopyFromRegion(channel.korvelMappingFound, region->request, str, MessageSize) &&
               ReadKorvelNumber(&region->requestNumber, &after) &&
               ReadKorvelNumber(&region->replyNumber, &answered) && ReadKorvelNumber(&region->givenUpNumber, &givenUp);
        // A signal left over by a client that gave up can bring the next client's request before
        // that client's own signal does, which then finds it answered already.
        if (read && (before == 0 || before != after || before == answered || before == givenUp)) {
            channel.requestInHand = nullptr;
            return NoNewRequest;
        }
        channel.requestNumberInHand = before;
    }
    if (read)
        return RequestWhole;
    LogFailure("ReadProcessMemory", GetLastError(), 0);
    // Its client waits for a reply that cannot come: it is woken, and reads what the region holds.
    SignalReplyToRequestInHand();
    return RequestUnreadable;
}

bool SendReplyToRequestInHand(const char* reply)
{
    size_t size = strlen(reply) + 1;
    bool korvel = KorvelRequestInHand();
    bool written = false;
    if (!korvel) {
        written = CopyToRegion(channel.mappingFound, channel.view, reply, size);
    } else {
        // The text first, then its number: a client that finds its number finds its whole reply.
        written = CopyToRegion(channel.korvelMappingFound, channel.korvelView->reply, reply, size) &&
                  WriteKorvelNumber(&channel.korvelView->replyNumber, channel.requestNumberInHand);
    }
    if (!written)
        LogFailure("WriteProcessMemory", GetLastError(), 0);
    SignalReplyToRequestInHand();
    return written;
}

bool RequestGivenUp()
{
    ChannelEntry inside;
    LONG givenUp = 0;
    return inside.entered && KorvelRequestInHand() && channel.korvelView &&
           ReadKorvelNumber(&channel.korvelView->givenUpNumber, &givenUp) && givenUp == channel.requestNumberInHand &&
           givenUp != 0;
}
