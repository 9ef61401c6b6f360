// What ships, where it ships: the 32-bit service under the service manager of 32-bit Windows (a
// prefix made with WINEARCH=win32, where no 64-bit code runs), serving the 32-bit client command,
// the client library and a client of the plain exchange. Built for 32 bits and run in that prefix.
#include "service_manager.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <string>

TEST(Windows32, TheServiceServesTheClientCommandTheClientLibraryAndAPlainClient)
{
    static_assert(sizeof(void*) == 4, "the programs of this test are 32-bit");
    SYSTEM_INFO system = {};
    GetNativeSystemInfo(&system);
    ASSERT_EQ(system.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL) << "not a prefix of 32-bit Windows";
    std::string fixture = WriteFixture("windows32.txt", "one two three");
    DeleteLog();
    ManagedService managed = {};
    ASSERT_TRUE(InstallService(&managed, WindowsPath(KORVEL_SERVICE_EXE).c_str())) << GetLastError();
    HANDLE process = StartAndWait(&managed);
    ASSERT_NE(process, nullptr);

    EXPECT_EQ(RunHelper("request 5000 " + fixture), "2\n") << "the client library, linked in";
    ProgramRun count = RunProgram(WindowsPath(KORVEL_COUNT_EXE), fixture);
    EXPECT_EQ(count.out, fixture + ": 2\n") << "the client command: " << count.err;
    HMODULE dll = LoadLibraryA(WindowsPath(KORVEL_CLIENT_DLL).c_str());
    ASSERT_NE(dll, nullptr) << GetLastError();
    using CountSpaces = int(__stdcall*)(const char*, unsigned long, long long*);
    auto countSpaces = reinterpret_cast<CountSpaces>(reinterpret_cast<void*>(GetProcAddress(dll, "KorvelCountSpaces")));
    ASSERT_NE(countSpaces, nullptr);
    long long spaces = -1;
    EXPECT_EQ(countSpaces(fixture.c_str(), 5000, &spaces), 0) << "KORVEL_OK from KorvelClient.dll";
    EXPECT_EQ(spaces, 2);
    FreeLibrary(dll);
    {
        Helper plain("plain " + fixture);
        std::string line;
        EXPECT_TRUE(plain.ReadLineWithin(30000, &line) && line == "sent") << line;
        EXPECT_TRUE(plain.ReadLineWithin(30000, &line)) << "no reply came";
        EXPECT_EQ(line, "2") << "a client of the plain exchange";
    }

    EXPECT_TRUE(StopAndExitCleanly(&managed, process)) << "stopped, and exited with code 0";
    RemoveService(&managed);
}
