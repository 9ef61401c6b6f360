#include "channel.h"
#include "protocol.h"
#include "test_library.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

bool HandleIsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

struct Ace {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
};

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
        EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, expected[i].sid)) << what << " ace " << i;
    }
    LocalFree(descriptor);
}

} // namespace

TEST(InitServer, CreatesProtectsAndReleasesTheChannel)
{
    DeleteLog();
    ASSERT_EQ(InitServer(), 0);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n"}));
    EXPECT_STREQ(channel.view, "") << "a new region reads as an empty string";

    const DWORD fullEvent = EVENT_ALL_ACCESS;
    ExpectAccessList(channel.sendEvent, {{WinLocalSystemSid, fullEvent}, {WinBuiltinAdministratorsSid, fullEvent}, {WinInteractiveSid, SYNCHRONIZE | EVENT_MODIFY_STATE}}, "send event");
    ExpectAccessList(channel.recvEvent, {{WinLocalSystemSid, fullEvent}, {WinBuiltinAdministratorsSid, fullEvent}, {WinInteractiveSid, SYNCHRONIZE | EVENT_MODIFY_STATE}}, "recv event");
    ExpectAccessList(channel.mapping, {{WinLocalSystemSid, SECTION_ALL_ACCESS}, {WinBuiltinAdministratorsSid, SECTION_ALL_ACCESS}, {WinInteractiveSid, SECTION_MAP_READ | SECTION_MAP_WRITE}}, "region");

    // Another process reaches them under the session-local names with a client's rights.
    EXPECT_EQ(RunHelper("open-rights"), "$MylEventSendName$ opened 0\n"
                                        "$MylEventRecvName$ opened 0\n"
                                        "$MyFileShareName$ opened 0\n");

    Channel held = channel;
    DeleteLog();
    CloseKernelObjects();
    EXPECT_EQ(LogMessages(), Lines{"All Kernel objects closed!"});
    EXPECT_FALSE(HandleIsOpen(held.sendEvent));
    EXPECT_FALSE(HandleIsOpen(held.recvEvent));
    EXPECT_FALSE(HandleIsOpen(held.mapping));
    EXPECT_EQ(channel.view, nullptr);

    CloseKernelObjects();
    EXPECT_EQ(LogMessages(), (Lines{"All Kernel objects closed!", "All Kernel objects closed!"}));
}

TEST(InitServer, FailsWithMinusOneWhenTheRequestEventNameIsAMutex)
{
    HANDLE rival = CreateMutexA(nullptr, FALSE, ClientSendEventName);
    ASSERT_NE(rival, nullptr);
    DeleteLog();
    EXPECT_EQ(InitServer(), -1);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "CreateEvent: Error 6\n"}));
    EXPECT_EQ(channel.sendEvent, nullptr);
    ASSERT_NE(channel.recvEvent, nullptr) << "the second event is still made";
    EXPECT_EQ(channel.mapping, nullptr) << "the region is not attempted";

    HANDLE recvEvent = channel.recvEvent;
    CloseKernelObjects();
    EXPECT_FALSE(HandleIsOpen(recvEvent));
    EXPECT_TRUE(HandleIsOpen(rival)) << "only what InitServer made is released";
    EXPECT_EQ(LogMessages().back(), "All Kernel objects closed!");
    CloseHandle(rival);
}

TEST(InitServer, FailsWithMinusTwoWhenTheRegionNameIsAnEvent)
{
    HANDLE rival = CreateEventA(nullptr, FALSE, FALSE, ClientRegionName);
    ASSERT_NE(rival, nullptr);
    DeleteLog();
    EXPECT_EQ(InitServer(), -2);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n",
                                    "CreateFileMapping: Error 6\n"}));
    EXPECT_NE(channel.sendEvent, nullptr);
    EXPECT_NE(channel.recvEvent, nullptr);
    EXPECT_EQ(channel.mapping, nullptr);
    CloseKernelObjects();
    EXPECT_TRUE(HandleIsOpen(rival));
    CloseHandle(rival);
}

TEST(InitServer, FailsWithMinusThreeWhenTheRegionCannotBeMappedForWriting)
{
    // A read-only section over a file, made first under the region's name: the service opens it,
    // and a read/write view of it is refused.
    std::string path = WriteFixture("readonly-section.bin", std::string(4096, 'r'));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE rival = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, ClientRegionName);
    ASSERT_NE(rival, nullptr);
    DeleteLog();
    EXPECT_EQ(InitServer(), -3);
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n",
                                    "MapViewOfFile: Error 5\n"}));
    EXPECT_NE(channel.mapping, nullptr);
    EXPECT_EQ(channel.view, nullptr);
    HANDLE mapping = channel.mapping;
    CloseKernelObjects();
    EXPECT_FALSE(HandleIsOpen(mapping));
    CloseHandle(rival);
    CloseHandle(file);
}
