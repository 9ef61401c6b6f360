#pragma once

// For tests only: Wine, run as root here, can list every folder it can reach, so a folder that
// cannot be read cannot be provoked for real.

#include <windows.h>

// Replaces FindFirstFileExW in the walk's listings; nullptr puts it back.
using FolderListing = HANDLE(WINAPI*)(LPCWSTR name, FINDEX_INFO_LEVELS level, LPVOID found, FINDEX_SEARCH_OPS search,
                                      LPVOID filter, DWORD flags);
void SetFolderListingForTesting(FolderListing listing);
