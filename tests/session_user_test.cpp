// The logon follower: the channel granted to the session's logon alone, and each change of it
// followed, by the workers' acting as its user too.
#include "channel_testing.h"
#include "channel_lists.h"
#include "access/session_user.h"
#include "access/session_user_testing.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(SessionUser, GrantsTheChannelToTheSessionsLogonAloneAndFollowsEachChange)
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

TEST(SessionUser, ItsThreadSetsTheListsAgainSoonAfterTheLogonChanges)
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
