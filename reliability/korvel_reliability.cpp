// korvel_reliability SERVICE_EXE [--long]: hostile input, faults and load against the service,
// installed and run under the service manager. One line per scenario with its figures, then
// "N passed, N failed". --long runs the soak, fuzz and cycle scenarios at full length.
#include "log.h"
#include "process_start.h"
#include "suite.h"

#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

HANDLE StartSelf(Suite* suite, const char* args, HANDLE token)
{
    char commandLine[1024];
    snprintf(commandLine, sizeof commandLine, "\"%s\" %s", suite->self, args);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!StartProcessA(token, commandLine, FALSE, &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

bool ServiceUp(Suite* suite)
{
    // A zero timeout makes the wait a poll: WAIT_TIMEOUT means the process has not ended. The null
    // test comes first because a failed restart leaves no handle.
    return suite->process && WaitForSingleObject(suite->process, 0) == WAIT_TIMEOUT &&
           CurrentState(&suite->service) == SERVICE_RUNNING;
}

namespace {

// The system's handle table, as NtQuerySystemInformation(SystemHandleInformation) returns it.
struct HandleEntry {
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    // Really count entries long; the single element only marks where they begin.
    HandleEntry entries[1];
};
constexpr SYSTEM_INFORMATION_CLASS SystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);

// GetProcessHandleCount answers 0 under Wine; the system's handle table has the real count.
long HandleCount(HANDLE process)
{
    // Static because 32 MiB would overflow a default thread stack. Calls share the buffer, so they
    // must not overlap.
    static char buffer[32 << 20];
    ULONG length = 0;
    if (NtQuerySystemInformation(SystemHandleInformation, buffer, sizeof buffer, &length) != 0)
        return -1;
    const HandleTable* table = reinterpret_cast<const HandleTable*>(buffer);
    // The table holds 16-bit process ids, so the id is narrowed to the same width before
    // comparing.
    USHORT pid = static_cast<USHORT>(GetProcessId(process));
    long count = 0;
    for (ULONG i = 0; i < table->count; ++i)
        count += table->entries[i].processId == pid;
    return count;
}

} // namespace

void ProcessUsage(HANDLE process, long* handles, long* workingSetKiB)
{
    // Zeroed so that a failed query reports a working set of 0 rather than garbage.
    PROCESS_MEMORY_COUNTERS memory = {};
    GetProcessMemoryInfo(process, &memory, sizeof memory);
    *handles = HandleCount(process);
    *workingSetKiB = static_cast<long>(memory.WorkingSetSize / 1024);
}

namespace {

using Scenario = void (*)(Suite*, ScenarioFigures*);

bool Passed(const ScenarioFigures& f)
{
    // Handle and memory growth are not tested here, since EndUsage already turns excess growth
    // into a failure.
    return f.failures == 0 && f.lost == 0 && f.crashes == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "soak-client") == 0)
        return SoakClient(atoi(argv[2]), atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "meddle") == 0)
        return Meddle(strtoul(argv[2], nullptr, 10));
    if (argc == 2 && strcmp(argv[1], "access-check") == 0)
        return AccessCheck();
    if (argc == 4 && strcmp(argv[1], "dying-client") == 0)
        return DyingClient(argv[2], atoi(argv[3]));
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--long") != 0)) {
        fprintf(stderr, "usage: korvel_reliability SERVICE_EXE [--long]\n");
        return 2;
    }

    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    Suite suite = {};
    suite.exe = argv[1];
    suite.self = self;
    suite.longRun = argc == 3;
    MakeFixtures();
    DeleteFileA(LogFilePath);
    if (!InstallService(&suite.service, suite.exe) || !(suite.process = StartAndWait(&suite.service))) {
        fprintf(stderr, "korvel_reliability: the service could not be installed and started\n");
        return 1;
    }

    const Scenario scenarios[] = {FuzzRequests, LogHeldByAnotherProcess, ClientsThatGiveUp,
                                  ClientWritingWhileServed, RestartWhileClientsHoldObjects,
                                  StopDuringAStuckRead, StartStopCycles, Soak, ClientsKilledAtRandomPoints, Access,
                                  LogWellFormed};
    int passed = 0, failed = 0;
    for (Scenario scenario : scenarios) {
        ScenarioFigures f = {};
        DWORD start = GetTickCount();
        scenario(&suite, &f);
        f.seconds = (GetTickCount() - start) / 1000.0;
        bool ok = Passed(f);
        (ok ? passed : failed)++;
        printf("%-4s %-34s requests %7ld  failures %ld  lost %ld  crashes %ld  handles %+ld  memory %+ld KiB  %.1f s  %s\n",
               ok ? "ok" : "FAIL", f.name, f.requests, f.failures, f.lost, f.crashes, f.handleDelta,
               f.memoryDeltaKiB, f.seconds, f.note);
        fflush(stdout);
    }
    RemoveService(&suite.service);
    printf("reliability: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
