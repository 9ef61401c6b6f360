#include "channel.h"
#include "session_user.h"
#include "session_user_testing.h"
#include "protocol.h"
#include "test_library.h"

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

bool HandleIsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

// An allowed entry: its SID in string form ("SY", "BA" or "S-1-...") and its rights.
struct Ace {
    const char* sid;
    DWORD mask;
};

std::string SidText(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string copy = text;
    LocalFree(text);
    return copy;
}

std::string WellKnownSidText(WELL_KNOWN_SID_TYPE type)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &size) ? SidText(sid) : "?";
}

void ExpectAccessList(HANDLE object, const std::vector<Ace>& expected, const char* what)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS) << what;
    ASSERT_NE(dacl, nullptr) << what;
    ASSERT_EQ(dacl->AceCount, expected.size()) << what;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << what << " ace " << i;
        EXPECT_EQ(ace->Mask, expected[i].mask) << what << " ace " << i;
        std::string sid = expected[i].sid;
        if (sid == "SY")
            sid = WellKnownSidText(WinLocalSystemSid);
        else if (sid == "BA")
            sid = WellKnownSidText(WinBuiltinAdministratorsSid);
        EXPECT_EQ(SidText(&ace->SidStart), sid) << what << " ace " << i;
    }
    LocalFree(descriptor);
}

// The object's owner as SID text, or "" when it cannot be read.
std::string OwnerText(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return "";
    std::string text = SidText(owner);
    LocalFree(descriptor);
    return text;
}

// The objects' lists: LocalSystem and the Administrators in full, and the clients' rights
// to logon when one is given.
void ExpectChannelGrantedTo(const char* logon)
{
    struct Object {
        HANDLE handle;
        DWORD full;
        DWORD client;
        const char* what;
    };
    const Object objects[] = {
        {channel.sendEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE, "send event"},
        {channel.recvEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE, "recv event"},
        {channel.mapping, SECTION_ALL_ACCESS, SECTION_MAP_READ | SECTION_MAP_WRITE, "region"},
        {channel.turnMutex, MUTEX_ALL_ACCESS, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, "turn mutex"},
        {channel.korvelRequestEvent, EVENT_ALL_ACCESS, EVENT_MODIFY_STATE | READ_CONTROL, "Korvel request event"},
        {channel.korvelReplyEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL,
         "Korvel reply event"},
        {channel.idleEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | READ_CONTROL, "idle event"},
    };
    for (const Object& object : objects) {
        std::vector<Ace> expected = {{"SY", object.full}, {"BA", object.full}};
        if (logon)
            expected.push_back({logon, object.client});
        ExpectAccessList(object.handle, expected, object.what);
    }
}

// What a user of the session who is no administrator gets, opening each object as a client does.
std::string OpenedByAPlainUser()
{
    return RunHelper("open-rights", nullptr, HelperRights::PlainUser);
}

const std::string AllOpened = "$MylEventSendName$ opened 0\n"
                              "$MylEventRecvName$ opened 0\n"
                              "$MyFileShareName$ opened 0\n"
                              "KorvelClientTurn opened 0\n"
                              "KorvelRequest opened 0\n"
                              "KorvelReply opened 0\n"
                              "KorvelServiceIdle opened 0\n";
const std::string AllRefused = "$MylEventSendName$ refused 5\n"
                               "$MylEventRecvName$ refused 5\n"
                               "$MyFileShareName$ refused 5\n"
                               "KorvelClientTurn refused 5\n"
                               "KorvelRequest refused 5\n"
                               "KorvelReply refused 5\n"
                               "KorvelServiceIdle refused 5\n";

// Under Wine every process has the one logon S-1-5-5-0-0.
constexpr char WineLogon[] = "S-1-5-5-0-0";
constexpr char OtherLogon[] = "S-1-5-5-0-4242";

// Another user logged on to the session: the test's own token, known by another logon SID.
bool OtherUserLoggedOn(ULONG session, HANDLE* token, PSID logonSid)
{
    PSID other = nullptr;
    if (!QuerySessionLogon(session, token, logonSid) || !ConvertStringSidToSidA(OtherLogon, &other))
        return false;
    CopySid(SECURITY_MAX_SID_SIZE, logonSid, other);
    LocalFree(other);
    return true;
}

bool NobodyLoggedOn(ULONG, HANDLE* token, PSID)
{
    *token = nullptr;
    return false;
}

} // namespace

TEST(InitServer, CreatesProtectsAndReleasesTheChannel)
{
    DeleteLog();
    FollowSessionLogon();
    ASSERT_EQ(InitServer(), 0);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n"}));
    EXPECT_STREQ(channel.view, "") << "a new region reads as an empty string";
    ExpectChannelGrantedTo(WineLogon);

    // The service's own objects are owned by LocalSystem; no request is in hand yet.
    for (HANDLE own : {channel.turnMutex, channel.korvelRequestEvent, channel.korvelReplyEvent, channel.idleEvent})
        EXPECT_EQ(OwnerText(own), WellKnownSidText(WinLocalSystemSid));
    EXPECT_EQ(WaitForSingleObject(channel.idleEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "no request in hand";

    // Another process of the logon reaches them under the session-local names with a client's
    // rights, without the Administrators' entry.
    EXPECT_EQ(OpenedByAPlainUser(), AllOpened);

    Channel held = channel;
    DeleteLog();
    CloseKernelObjects();
    EXPECT_EQ(LogMessages(), Lines{"All Kernel objects closed!"});
    EXPECT_FALSE(HandleIsOpen(held.sendEvent));
    EXPECT_FALSE(HandleIsOpen(held.recvEvent));
    EXPECT_FALSE(HandleIsOpen(held.mapping));
    for (HANDLE own : {held.turnMutex, held.korvelRequestEvent, held.korvelReplyEvent, held.idleEvent})
        EXPECT_FALSE(HandleIsOpen(own));
    EXPECT_EQ(channel.view, nullptr);

    CloseKernelObjects();
    EXPECT_EQ(LogMessages(), (Lines{"All Kernel objects closed!", "All Kernel objects closed!"}));
}

TEST(InitServer, OwnsTheObjectsThatAUserMadeBeforeItStarted)
{
    // A user of the session who is no administrator makes the three objects first, and holds them.
    Helper maker("make-objects", HelperRights::PlainUser);
    ASSERT_EQ(maker.ReadLine(), "created");
    DeleteLog();
    FollowSessionLogon();
    ASSERT_EQ(InitServer(), 0);
    EXPECT_TRUE(channel.sendEventFound && channel.mappingFound) << "the service opened the user's objects";
    for (HANDLE object : {channel.sendEvent, channel.recvEvent, channel.mapping})
        EXPECT_EQ(OwnerText(object), WellKnownSidText(WinLocalSystemSid));
    // No longer their owner, the maker may not change their lists: the list grants it a client's
    // rights alone. Handles it opened before keep theirs (see the README's trust section).
    EXPECT_EQ(RunHelper("open-write-dac", nullptr, HelperRights::PlainUser),
              "$MylEventSendName$ refused 5\n$MylEventRecvName$ refused 5\n$MyFileShareName$ refused 5\n");
    CloseKernelObjects();
}

namespace {

// Objects that someone made first under the channel's names, closed when it goes.
struct Rivals {
    std::vector<HANDLE> handles;
    ~Rivals()
    {
        for (HANDLE handle : handles)
            CloseHandle(handle);
    }
};

Rivals AMutexOfTheRequestEventsName()
{
    return {{CreateMutexA(nullptr, FALSE, ClientSendEventName)}};
}

Rivals AnEventOfTheRegionsName()
{
    return {{CreateEventA(nullptr, FALSE, FALSE, ClientRegionName)}};
}

// A read-only section over a file under the region's name: the service opens it, and a
// read/write view of it is refused.
Rivals AReadOnlySectionOfTheRegionsName()
{
    std::string path = WriteFixture("readonly-section.bin", std::string(4096, 'r'));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {{nullptr}};
    return {{CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, ClientRegionName), file}};
}

} // namespace

TEST(InitServer, FailsWithMinusOneTwoOrThreeAndReleasesOnlyWhatItMade)
{
    struct Case {
        const char* what;
        Rivals (*makeRivals)();
        int32_t result;
        Lines log;
        bool sendEvent, recvEvent, mapping, view; // what the failed setup holds
    };
    const Case cases[] = {
        // The second event is still made; the region is not attempted.
        {"the request event's name is a mutex", AMutexOfTheRequestEventsName, -1,
         {"Creating events\n", "CreateEvent: Error 6\n"}, false, true, false, false},
        {"the region's name is an event", AnEventOfTheRegionsName, -2,
         {"Creating events\n", "Creating Mapped file\n", "CreateFileMapping: Error 6\n"}, true, true, false, false},
        {"the region cannot be mapped for writing", AReadOnlySectionOfTheRegionsName, -3,
         {"Creating events\n", "Creating Mapped file\n", "MapViewOfFile: Error 5\n"}, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rivals rivals = c.makeRivals();
        for (HANDLE rival : rivals.handles)
            ASSERT_NE(rival, nullptr);
        DeleteLog();
        EXPECT_EQ(InitServer(), c.result);
        EXPECT_EQ(LogMessages(), c.log);
        EXPECT_EQ(channel.sendEvent != nullptr, c.sendEvent);
        EXPECT_EQ(channel.recvEvent != nullptr, c.recvEvent);
        EXPECT_EQ(channel.mapping != nullptr, c.mapping);
        EXPECT_EQ(channel.view != nullptr, c.view);

        Channel held = channel;
        CloseKernelObjects();
        EXPECT_EQ(LogMessages().back(), "All Kernel objects closed!");
        for (HANDLE made : {held.sendEvent, held.recvEvent, held.mapping}) {
            if (made) {
                EXPECT_FALSE(HandleIsOpen(made));
            }
        }
        for (HANDLE rival : rivals.handles)
            EXPECT_TRUE(HandleIsOpen(rival)) << "only what InitServer made is released";
    }
}

TEST(SessionFollower, GrantsTheChannelToTheSessionsLogonAloneAndFollowsEachChange)
{
    DeleteLog();
    FollowSessionLogon();
    ASSERT_EQ(InitServer(), 0);
    struct Step {
        SessionLogonQuery query; // nullptr: the real look
        const char* granted;
        const std::string* plainUserGets;
        bool requestsRead;
    };
    const Step steps[] = {
        {OtherUserLoggedOn, OtherLogon, &AllRefused, true},
        {NobodyLoggedOn, nullptr, &AllRefused, false},
        {nullptr, WineLogon, &AllOpened, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.granted ? step.granted : "nobody");
        SetSessionLogonQueryForTesting(step.query);
        FollowSessionLogon();
        ExpectChannelGrantedTo(step.granted);
        EXPECT_EQ(OpenedByAPlainUser(), *step.plainUserGets);
        SessionUser user = {};
        EXPECT_EQ(ActAsSessionUser(&user) == ActingAsUser, step.requestsRead)
            << "a request acts as the kept logon's user, or as nobody";
        if (user.token) {
            EXPECT_TRUE(StopActingAsSessionUser(&user));
        }
    }
    SetSessionLogonQueryForTesting(nullptr);
    CloseKernelObjects();
}

TEST(SessionFollower, ItsThreadSetsTheListsAgainSoonAfterTheLogonChanges)
{
    DeleteLog();
    ASSERT_TRUE(StartSessionFollower());
    ASSERT_EQ(InitServer(), 0);
    ExpectChannelGrantedTo(WineLogon);

    // A worker acts as the logon's user from one request to the next.
    SessionUser user = {};
    ASSERT_EQ(ActAsSessionUser(&user), ActingAsUser);
    SetSessionLogonQueryForTesting(NobodyLoggedOn);
    DWORD start = GetTickCount();
    while (OpenedByAPlainUser() != AllRefused && GetTickCount() - start < 10000)
        Sleep(100);
    DWORD took = GetTickCount() - start;
    ExpectChannelGrantedTo(nullptr);
    printf("the lists were set again %lu ms after the logoff\n", took);
    // Its next request finds the logon gone: it acts as the service again, never with the old token.
    EXPECT_EQ(ActAsSessionUser(&user), ActingAsNobody);
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "the thread still acts as the user";
    if (token)
        CloseHandle(token);

    SetSessionLogonQueryForTesting(nullptr);
    start = GetTickCount();
    while (OpenedByAPlainUser() != AllOpened && GetTickCount() - start < 10000)
        Sleep(100);
    ExpectChannelGrantedTo(WineLogon);
    StopSessionFollower();
    CloseKernelObjects();
}
