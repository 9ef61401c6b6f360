// What users of 64-bit Windows run: the shipping 32-bit service, with 64-bit clients. This test is
// built for 64 bits only and takes the service from the 32-bit build.
#include "service_manager.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <string>

TEST(MixedBitness, SixtyFourBitClientsAreServedByTheThirtyTwoBitService)
{
    static_assert(sizeof(void*) == 8, "the clients of this test are 64-bit");
    std::string exe = WindowsPath(KORVEL_SHIPPING_SERVICE_EXE);
    ASSERT_NE(GetFileAttributesA(exe.c_str()), INVALID_FILE_ATTRIBUTES)
        << KORVEL_SHIPPING_SERVICE_EXE << " is not built: run 'cmake --build --preset win32' first";
    std::string fixture = WriteFixture("mixed.txt", "one two three");
    DeleteLog();
    ManagedService managed = {};
    ASSERT_TRUE(InstallService(&managed, exe.c_str())) << GetLastError();
    HANDLE process = StartAndWait(&managed);
    ASSERT_NE(process, nullptr);
    BOOL wow64 = FALSE;
    EXPECT_TRUE(IsWow64Process(process, &wow64) && wow64) << "the service must run as a 32-bit process";

    EXPECT_EQ(RunHelper("request 5000 " + fixture), "2\n") << "the 64-bit client library";
    ProgramRun count = RunProgram(WindowsPath(KORVEL_COUNT_EXE), fixture);
    EXPECT_EQ(count.out, fixture + ": 2\n") << "the 64-bit client command: " << count.err;

    EXPECT_TRUE(StopAndExitCleanly(&managed, process)) << "stopped, and exited with code 0";
    RemoveService(&managed);
}
