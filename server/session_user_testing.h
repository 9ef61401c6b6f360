#pragma once

// For tests only: under Wine every process may take the token of session 1's user, so "no user
// logged on" cannot be provoked for real, nor can a thread's revert to its own token fail.

#include <windows.h>

// Replaces WTSQueryUserToken, so that a test can make it fail; nullptr puts it back.
using SessionTokenQuery = BOOL(WINAPI*)(ULONG sessionId, HANDLE* token);
void SetSessionTokenQueryForTesting(SessionTokenQuery query);

// Replaces SetThreadToken in the revert that ends acting as the user, so that a test can make it
// fail, which no thread can be made to do on demand; nullptr puts it back.
using ThreadTokenSetter = BOOL(WINAPI*)(PHANDLE thread, HANDLE token);
void SetRevertForTesting(ThreadTokenSetter revert);
