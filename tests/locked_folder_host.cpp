// KorvelCount with one kind of folder it cannot read: every folder named "locked" answers its
// listing with ERROR_ACCESS_DENIED, as a folder the user may not list does on Windows.
#include "file_matches_testing.h"

#include <cwchar>

namespace {

HANDLE WINAPI ListUnlessLocked(LPCWSTR name, FINDEX_INFO_LEVELS level, LPVOID found, FINDEX_SEARCH_OPS search,
                               LPVOID filter, DWORD flags)
{
    // The folder is the component before the listing's last one ("*", "*.txt").
    const wchar_t* last = wcsrchr(name, L'\\');
    const wchar_t locked[] = L"\\locked";
    size_t tail = sizeof locked / sizeof *locked - 1;
    if (last && static_cast<size_t>(last - name) >= tail && _wcsnicmp(last - tail, locked, tail) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileExW(name, level, found, search, filter, flags);
}

// Set before KorvelCount's wmain runs.
struct LockedFolders {
    LockedFolders() { SetFolderListingForTesting(ListUnlessLocked); }
} lockedFolders;

} // namespace
