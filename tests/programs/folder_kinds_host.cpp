// KorvelCount with the kinds of folder that Wine cannot make, told apart by their names:
//   - "locked": its listing is refused with ERROR_ACCESS_DENIED, as a folder the user may not list
//     is on Windows;
//   - "placeholder": a reparse point that is no link (the tag of a cloud file's placeholder), in
//     its listing and by its handle;
//   - "junction": a link (a mount point's tag), in its listing and by its handle;
//   - "swapped": a plain folder in its listing, but a link by the handle it is opened through, as a
//     folder swapped for a junction after it was listed would be.
#include "file_matches_testing.h"

#include <cwchar>

namespace {

bool Named(const wchar_t* name, size_t length, const wchar_t* word)
{
    return wcslen(word) == length && _wcsnicmp(name, word, length) == 0;
}

// The reparse tag that a folder of this name shows, 0 for none.
DWORD TagOf(const wchar_t* name, size_t length, bool byHandle)
{
    if (Named(name, length, L"placeholder"))
        return IO_REPARSE_TAG_CLOUD;
    if (Named(name, length, L"junction"))
        return IO_REPARSE_TAG_MOUNT_POINT;
    if (byHandle && Named(name, length, L"swapped"))
        return IO_REPARSE_TAG_MOUNT_POINT;
    return 0;
}

// The last component of the open folder's path.
bool FolderName(HANDLE folder, const wchar_t** name, size_t* length, wchar_t* buffer, DWORD size)
{
    DWORD got = GetFinalPathNameByHandleW(folder, buffer, size, FILE_NAME_NORMALIZED);
    if (got == 0 || got >= size)
        return false;
    while (got > 0 && buffer[got - 1] == L'\\')
        buffer[--got] = L'\0';
    const wchar_t* last = wcsrchr(buffer, L'\\');
    *name = last ? last + 1 : buffer;
    *length = wcslen(*name);
    return true;
}

BOOL WINAPI SeeFolderKinds(HANDLE file, FILE_INFO_BY_HANDLE_CLASS query, LPVOID information, DWORD size)
{
    wchar_t path[32768];
    const wchar_t* name = nullptr;
    size_t length = 0;
    bool named = FolderName(file, &name, &length, path, sizeof path / sizeof *path);
    if (named && Named(name, length, L"locked") && query != FileAttributeTagInfo) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!GetFileInformationByHandleEx(file, query, information, size))
        return FALSE;
    if (query == FileAttributeTagInfo) {
        auto* kind = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
        if (DWORD tag = named ? TagOf(name, length, true) : 0) {
            kind->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            kind->ReparseTag = tag;
        }
        return TRUE;
    }
    for (char* at = static_cast<char*>(information);;) {
        auto* found = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
        if (DWORD tag = TagOf(found->FileName, found->FileNameLength / sizeof(WCHAR), false)) {
            found->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            found->EaSize = tag; // a reparse point's tag, in a listing
        }
        if (!found->NextEntryOffset)
            return TRUE;
        at += found->NextEntryOffset;
    }
}

// Set before KorvelCount's wmain runs.
struct FolderKinds {
    FolderKinds() { SetFileInformationQueryForTesting(SeeFolderKinds); }
} folderKinds;

} // namespace
