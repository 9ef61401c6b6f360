#pragma once

#include "service_manager.h"

#include <windows.h>

#include <cstdint>

// What one scenario measured. A scenario passes when nothing in its failure figures is non-zero.
struct ScenarioFigures {
    const char* name;
    long requests;
    long failures;  // wrong or malformed replies, failed checks
    long lost;      // requests that got no reply in time
    long crashes;   // the service process gone, or not running when it should
    long handleDelta;
    long memoryDeltaKiB;
    double seconds;
    char note[160];
};

struct Suite {
    ManagedService service;
    HANDLE process;  // the running service's process
    const char* exe; // the service executable
    const char* self;
    bool longRun;
};

// The files the suite asks for, made once: C:\korvel-rel\fN.txt holds 3*N spaces.
constexpr int FixtureCount = 10;
void MakeFixtures();
void FixturePath(int n, char* path, size_t size);
inline long FixtureSpaces(int n) { return 3L * n; }

// Each runs one scenario against the running service and fills figures.
void FuzzRequests(Suite* suite, ScenarioFigures* figures);
void LogHeldByAnotherProcess(Suite* suite, ScenarioFigures* figures);
void ClientsThatGiveUp(Suite* suite, ScenarioFigures* figures);
void ClientWritingWhileServed(Suite* suite, ScenarioFigures* figures);
void StopDuringAStuckRead(Suite* suite, ScenarioFigures* figures);
void RestartWhileClientsHoldObjects(Suite* suite, ScenarioFigures* figures);
void StartStopCycles(Suite* suite, ScenarioFigures* figures);
void Soak(Suite* suite, ScenarioFigures* figures);
void Access(Suite* suite, ScenarioFigures* figures);
void LogWellFormed(Suite* suite, ScenarioFigures* figures);
void ClientsKilledAtRandomPoints(Suite* suite, ScenarioFigures* figures);

// Child modes the suite starts itself in.
int SoakClient(int requests, int firstFixture);
int Meddle(DWORD milliseconds);
int AccessCheck();
int DyingClient(const char* kind, int fixture);

// Runs this program again with the arguments; returns the process, or null.
HANDLE StartSelf(Suite* suite, const char* args, HANDLE token = nullptr);

// True while the service's process is alive and the service reports running.
bool ServiceUp(Suite* suite);
// The process's handle count and working set in KiB.
void ProcessUsage(HANDLE process, long* handles, long* workingSetKiB);
