#include "channel_testing.h"
#include "channel_lists.h"
#include "access/session_user.h"
#include "access/session_user_testing.h"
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

} // namespace

TEST(Channel, CreatesProtectsAndReleasesTheChannel)
{
    DeleteLog();
    FollowSessionLogon();
    ASSERT_EQ(InitServer(), 0);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n"}));
    EXPECT_STREQ(channel.view, "") << "a new region reads as an empty string";
    ExpectChannelGrantedTo(WineLogon);

    // The Korvel clients' objects are owned by LocalSystem, and their region is all zeros.
    for (HANDLE own : {channel.turnMutex, channel.korvelRequestEvent, channel.korvelReplyEvent, channel.korvelMapping})
        EXPECT_EQ(OwnerText(own), WellKnownSidText(WinLocalSystemSid));
    ASSERT_NE(channel.korvelView, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(channel.korvelView), KorvelRegionSize),
              std::string(KorvelRegionSize, '\0'));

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
    for (HANDLE own : {held.turnMutex, held.korvelRequestEvent, held.korvelReplyEvent, held.korvelMapping})
        EXPECT_FALSE(HandleIsOpen(own));
    EXPECT_EQ(channel.view, nullptr);
    EXPECT_EQ(channel.korvelView, nullptr);

    CloseKernelObjects();
    EXPECT_EQ(LogMessages(), (Lines{"All Kernel objects closed!", "All Kernel objects closed!"}));
}

TEST(Channel, OwnsTheObjectsThatAUserMadeBeforeItStarted)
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

// A manual-reset event under the reply event's name: each client's wait would leave it signalled,
// and every later client would read its own request as its reply.
Rivals AManualResetEventOfTheReplyEventsName()
{
    return {{CreateEventA(nullptr, TRUE, FALSE, ClientRecvEventName)}};
}

// A read/write section over a file under the region's name: a copy through it would page the
// file in, inside the channel, for as long as the file's system likes.
Rivals ASectionOverAFileOfTheRegionsName()
{
    std::string path = WriteFixture("file-section.bin", std::string(4096, 'w'));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {{nullptr}};
    return {{CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, ClientRegionName), file}};
}

} // namespace

TEST(Channel, FailsWithMinusOneTwoOrThreeAndReleasesOnlyWhatItMade)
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
        // Found objects of a kind that the exchange cannot rest on are not used.
        {"the reply event's name is a manual-reset event", AManualResetEventOfTheReplyEventsName, -1,
         {"Creating events\n", "CreateEvent: Error 6\n"}, true, false, false, false},
        {"the region's name is a section over a file", ASectionOverAFileOfTheRegionsName, -3,
         {"Creating events\n", "Creating Mapped file\n", "MapViewOfFile: Error 6\n"}, true, true, true, false},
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
