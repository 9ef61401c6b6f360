#pragma once

// For tests only: what the service itself never needs of the log writer.

#include <windows.h>
#include <winternl.h>

// The log is opened without sharing, so an open by a test at the moment the writer opens it would
// make the writer drop its line. WriteLog holds this lock around its open; a test of the same
// process that opens or moves the log file holds it too.
void LockLogFile();
void UnlockLogFile();

// Replaces the call that cuts the file back after a short write (SetEndOfFile), so that a test can
// make it fail, which no real disk can be made to do on demand. nullptr puts SetEndOfFile back.
using LogCutBack = BOOL(WINAPI*)(HANDLE file);
void SetLogCutBackForTesting(LogCutBack cutBack);

// Replaces the log's open (NtCreateFile), so that a test can make it meet an oplock, which Wine
// does not have. nullptr puts NtCreateFile back.
using LogOpen = NTSTATUS(NTAPI*)(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                 PIO_STATUS_BLOCK io, PLARGE_INTEGER allocation, ULONG fileAttributes,
                                 ULONG share, ULONG disposition, ULONG options, PVOID extended, ULONG extendedSize);
void SetLogOpenForTesting(LogOpen open);
