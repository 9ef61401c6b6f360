/*
 * Checks what the system reports about the channel's objects, both their lists and owners and what
 * a process without administrator rights can open, and stands in for the session's logon query.
 * SIDs are compared as text, so a mismatch shows readably in a test's output. The expected lists
 * are built from the handles in the global channel at the time of the call, so InitServer must
 * have run first.
 */
#include "channel_lists.h"

#include "access/session_user_testing.h"
#include "test_library.h"

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

std::string SidText(PSID sid)
{
    // The system allocates the text, so it is copied before LocalFree; a SID that cannot be
    // converted gives "?".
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
    // dacl will point into descriptor, so only descriptor is freed, after the last entry is read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS) << what;
    // An object with no list at all grants everyone full access, unlike an empty list, and has no
    // AceCount to read.
    ASSERT_NE(dacl, nullptr) << what;
    // Equal counts keep expected[i] in range below and make a surplus entry fail.
    ASSERT_EQ(dacl->AceCount, expected.size()) << what;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        // A deny entry has the same layout, so its mask and SID alone could pass for a grant.
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << what << " ace " << i;
        EXPECT_EQ(ace->Mask, expected[i].mask) << what << " ace " << i;
        // SidText never gives the two-letter forms, so they are expanded first: "SY" becomes
        // S-1-5-18.
        std::string sid = expected[i].sid;
        if (sid == "SY")
            sid = WellKnownSidText(WinLocalSystemSid);
        else if (sid == "BA")
            sid = WellKnownSidText(WinBuiltinAdministratorsSid);
        // The SID lies inside the entry itself, starting at SidStart.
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
    // owner points into descriptor, so its text is made before the release.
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
    // Clients may wait on the Korvel reply event but not set it, so its client mask lacks
    // EVENT_MODIFY_STATE.
    const Object objects[] = {
        {channel.sendEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE, "send event"},
        {channel.recvEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE, "recv event"},
        {channel.mapping, SECTION_ALL_ACCESS, SECTION_MAP_READ | SECTION_MAP_WRITE, "region"},
        {channel.turnMutex, MUTEX_ALL_ACCESS, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, "turn mutex"},
        {channel.korvelRequestEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL,
         "Korvel request event"},
        {channel.korvelReplyEvent, EVENT_ALL_ACCESS, SYNCHRONIZE | READ_CONTROL, "Korvel reply event"},
        {channel.korvelMapping, SECTION_ALL_ACCESS, SECTION_MAP_READ | SECTION_MAP_WRITE | READ_CONTROL,
         "Korvel region"},
    };
    for (const Object& object : objects) {
        // Entries are matched by position, so the logon's comes last; with no logon, a leftover
        // client entry fails the count.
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

// Compared whole with the helper's output, so the order of the lines matters too.
const std::string AllOpened = "$MylEventSendName$ opened 0\n"
                              "$MylEventRecvName$ opened 0\n"
                              "$MyFileShareName$ opened 0\n"
                              "KorvelTurn opened 0\n"
                              "KorvelRequestReady opened 0\n"
                              "KorvelReplyReady opened 0\n"
                              "KorvelRegion opened 0\n";
const std::string AllRefused = "$MylEventSendName$ refused 5\n"
                               "$MylEventRecvName$ refused 5\n"
                               "$MyFileShareName$ refused 5\n"
                               "KorvelTurn refused 5\n"
                               "KorvelRequestReady refused 5\n"
                               "KorvelReplyReady refused 5\n"
                               "KorvelRegion refused 5\n";

// Another user logged on to the session: the test's own token, known by another logon SID.
bool OtherUserLoggedOn(ULONG session, HANDLE* token, PSID logonSid)
{
    PSID other = nullptr;
    if (!QuerySessionLogon(session, token, logonSid) || !ConvertStringSidToSidA(OtherLogon, &other))
        return false;
    // Copied after the query, so this SID replaces the real one; logonSid needs room for
    // SECURITY_MAX_SID_SIZE bytes.
    CopySid(SECURITY_MAX_SID_SIZE, logonSid, other);
    LocalFree(other);
    return true;
}

// Leaves the SID buffer untouched and gives a null token, so the caller gets no handle to close.
bool NobodyLoggedOn(ULONG, HANDLE* token, PSID)
{
    *token = nullptr;
    return false;
}
