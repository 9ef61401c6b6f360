#pragma once

// For tests only: what the service itself never needs of the log writer.

#include <windows.h>

// The log is opened without sharing, so an open by a test at the moment the writer opens it would
// make the writer drop its line. WriteLog holds this lock around its open; a test of the same
// process that opens or moves the log file holds it too.
void LockLogFile();
void UnlockLogFile();

// Replaces the call that cuts the file back after a short write (SetEndOfFile), so that a test can
// make it fail, which no real disk can be made to do on demand. nullptr puts SetEndOfFile back.
using LogCutBack = BOOL(WINAPI*)(HANDLE file);
void SetLogCutBackForTesting(LogCutBack cutBack);
