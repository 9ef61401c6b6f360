#pragma once

// For tests only: under Wine every process may take the token of session 1's user, so "no user
// logged on" cannot be provoked for real.

#include <windows.h>

// Replaces WTSQueryUserToken, so that a test can make it fail; nullptr puts it back.
using SessionTokenQuery = BOOL(WINAPI*)(ULONG sessionId, HANDLE* token);
void SetSessionTokenQueryForTesting(SessionTokenQuery query);
