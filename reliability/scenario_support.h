#pragma once

// What the scenarios share: the fixtures, the check of a reply, the service's usage and restarts.

#include "suite.h"

#include "client_channel.h"
#include "pipe_servers.h"
#include "protocol.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr DWORD ReplyTimeoutMs = 5000;
constexpr DWORD EventQueryState = 0x0001; // not in mingw's headers
// Requested while the log is held, and after: the first must be missing from the log, the
// second present.
constexpr char DuringHold[] = "C:\\korvel-rel\\during-hold.txt";
constexpr char AfterHold[] = "C:\\korvel-rel\\after-hold.txt";
constexpr char FixtureFolder[] = "C:\\korvel-rel";

// The suite's own reproducible random numbers.
uint32_t Random();

bool IsDigits(const char* text);
bool WellFormedReply(const char* reply);
// Checks one exchange; expected is the count the reply must carry, -1 for an error reply, -2 for
// "either" (a device or a name whose meaning the file system decides).
void Check(ScenarioFigures* f, ClientResult result, const char* reply, long expected);
// Asks for fixture n and checks that the reply is its count.
void AskFixture(ClientChannel* client, int n, ScenarioFigures* f);
// Opens the service's objects; counts a failure as a crash.
bool Open(ClientChannel* client, ScenarioFigures* f);
// The service's handle count and working set while idle, as a baseline for EndUsage.
void Usage(Suite* suite, long* handles, long* memory);
// Growth against the baseline: any new handle is a leak; the working set may vary a little.
void EndUsage(Suite* suite, ScenarioFigures* f, long handles, long memory);
// Restarts the service after a scenario stopped it; counts a failed start as a crash.
void Restart(Suite* suite, ScenarioFigures* f);

