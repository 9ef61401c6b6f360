// Starts and stops: restarts under a client's open handles, a stop during a read that never ends,
// and start/stop cycles.
#include "scenario_support.h"

#include <cstdio>

// Stops the service in three situations and brings it back through Restart, so that the next round
// or scenario finds a running process. Restart closes the old process handle, so the exit wait and
// exit code must be read before it is called. Failed stops and starts count as crashes, while
// replies are judged separately.
void RestartWhileClientsHoldObjects(Suite* suite, ScenarioFigures* f)
{
    f->name = "restart while clients hold objects";
    ClientChannel client;
    if (!Open(&client, f))
        return;
    // The channel stays open across all rounds, which keeps the named kernel objects alive while
    // the service is down; each new process has to work with them.
    for (int round = 0; round < 3; ++round) {
        AskFixture(&client, 5, f);
        if (!StopAndWait(&suite->service))
            ++f->crashes;
        Restart(suite, f);
    }
    // Each round asks before its stop, so only this request tests the third restart.
    AskFixture(&client, 6, f);
    CloseClientChannel(&client);
    snprintf(f->note, sizeof f->note, "3 restarts under one client's open handles");
}

void StopDuringAStuckRead(Suite* suite, ScenarioFigures* f)
{
    f->name = "stop during a read that never ends";
    static char pipe[] = "\\\\.\\pipe\\korvel-rel-silent";
    // Nobody ever writes to this pipe: the service's read waits until the pipe is closed.
    HANDLE silent = CreateServedPipe(pipe);
    ClientChannel client;
    if (silent == INVALID_HANDLE_VALUE || !Open(&client, f)) {
        ++f->failures;
        return;
    }
    char reply[RegionSize];
    ++f->requests;
    ClientResult result = ExchangeRequest(&client, pipe, reply, sizeof reply, 500);
    if (result != ClientTimedOut && result != ClientBusy) // no reply, taken or not
        ++f->failures;
    CloseClientChannel(&client);
    DWORD start = GetTickCount();
    bool stopped = StopAndWait(&suite->service);
    // Starts at 1 so that a wait that times out cannot pass for a zero exit.
    DWORD exitCode = 1;
    bool exited = WaitForSingleObject(suite->process, 10000) == WAIT_OBJECT_0 &&
                  GetExitCodeProcess(suite->process, &exitCode) && exitCode == 0;
    if (!stopped || !exited)
        ++f->crashes;
    snprintf(f->note, sizeof f->note, "stopped in %lu ms, exit code %lu", GetTickCount() - start, exitCode);
    // Closed only after the stop: closing it sooner would end the blocked read and leave nothing
    // to test.
    CloseHandle(silent);
    Restart(suite, f);
}

void StartStopCycles(Suite* suite, ScenarioFigures* f)
{
    f->name = "start/stop cycles";
    const int cycles = suite->longRun ? 200 : 30;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ClientChannel client;
        if (!Open(&client, f))
            break;
        AskFixture(&client, cycle % FixtureCount, f);
        CloseClientChannel(&client);
        DWORD exitCode = 1;
        // The stop and the end of the process are checked separately, with up to 10 seconds for
        // the exit.
        if (!StopAndWait(&suite->service) || WaitForSingleObject(suite->process, 10000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(suite->process, &exitCode) || exitCode != 0)
            ++f->crashes;
        Restart(suite, f);
        // Restart has already counted this crash; further cycles would have no service to test.
        if (!suite->process)
            break;
    }
    snprintf(f->note, sizeof f->note, "%d cycles, each serving a request and exiting 0", cycles);
}
