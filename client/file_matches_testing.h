#pragma once

// For tests only: what Wine cannot show. Run as root, it lists every folder it can reach, and it
// makes no reparse points but its symbolic links, whose tags it does not give.

#include <windows.h>

// Replaces GetFileInformationByHandleEx in the walk: the listing of a folder through its handle
// and the question what a folder's handle is (FileAttributeTagInfo). nullptr puts it back.
using FileInformationQuery = BOOL(WINAPI*)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS query, LPVOID information, DWORD size);
void SetFileInformationQueryForTesting(FileInformationQuery query);
