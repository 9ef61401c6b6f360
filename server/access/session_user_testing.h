#pragma once

// For tests only: under Wine every process may take the token of session 1's user, and every
// process has the same logon, so neither "no user logged on" nor another user's logon can be
// provoked for real, nor can a thread's revert to its own token fail.

#include <windows.h>

// Replaces the look at session 1's logon: on true, *token is an impersonation token (TOKEN_QUERY
// and TOKEN_IMPERSONATE) that the caller then owns, and logonSid (SECURITY_MAX_SID_SIZE bytes)
// holds the logon's SID. nullptr puts the real one back.
using SessionLogonQuery = bool (*)(ULONG sessionId, HANDLE* token, PSID logonSid);
void SetSessionLogonQueryForTesting(SessionLogonQuery query);

// The real look, for a test's replacement to build on.
bool QuerySessionLogon(ULONG sessionId, HANDLE* token, PSID logonSid);

// Replaces SetThreadToken in the revert that ends acting as the user, so that a test can make it
// fail, which no thread can be made to do on demand; nullptr puts it back.
using ThreadTokenSetter = BOOL(WINAPI*)(PHANDLE thread, HANDLE token);
void SetRevertForTesting(ThreadTokenSetter revert);
