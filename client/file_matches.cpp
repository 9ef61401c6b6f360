#include "file_matches.h"
#include "file_matches_testing.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

FolderListing listFolder = FindFirstFileExW;

// Folders are listed by their full path with the "\\?\" prefix, so that a tree may go deeper than
// MAX_PATH.
std::wstring ListingPath(const std::wstring& folder)
{
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(folder.empty() ? L"." : folder.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (length == 0 || length >= full.size())
        return folder;
    full.resize(length);
    if (full.compare(0, 2, L"\\\\") == 0)
        return full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0 ? full : L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool IsDotEntry(const wchar_t* name)
{
    return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

// By name, ignoring case as the file system does, then exactly: the same order on every volume.
bool NameBefore(const std::wstring& a, const std::wstring& b)
{
    int order = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
    return order == CSTR_EQUAL ? a < b : order == CSTR_LESS_THAN;
}

// The names in folder that match pattern: files (folders false) or subfolders that are not
// reparse points (folders true), sorted. False when the folder cannot be listed.
bool ListNames(const std::wstring& folder, const wchar_t* pattern, bool folders, std::vector<std::wstring>* names,
               DWORD* error)
{
    names->clear();
    std::wstring query = ListingPath(folder);
    if (!query.empty() && query.back() != L'\\')
        query += L'\\';
    query += pattern;
    WIN32_FIND_DATAW found;
    HANDLE search = listFolder(query.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_NO_MORE_FILES;
    }
    do {
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (folders ? isFolder && !isLink && !IsDotEntry(found.cFileName) : !isFolder)
            names->push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names->begin(), names->end(), NameBefore);
    return true;
}

// A folder as shown in a message: without the separator that ends it, but for a drive's root.
std::wstring FolderShown(const std::wstring& folder)
{
    if (folder.empty())
        return L".";
    if (folder.size() > 1 && folder[folder.size() - 2] != L':' && (folder.back() == L'\\' || folder.back() == L'/'))
        return folder.substr(0, folder.size() - 1);
    return folder;
}

// Lists as ListNames does; a folder that cannot be listed is said, and marked in the walk.
bool ListOrSay(const std::wstring& folder, const wchar_t* pattern, bool folders, std::vector<std::wstring>* names,
               MatchWalk* walk)
{
    DWORD error = 0;
    if (ListNames(folder, pattern, folders, names, &error))
        return true;
    walk->cannotRead(FolderShown(folder).c_str(), error, walk->context);
    walk->unreadable = true;
    return false;
}

// The files of one folder that match pattern, then, with subfolders, those below it. folder is
// the folder as shown ("" for the current one, else ending in a separator).
void WalkFolder(const std::wstring& folder, const wchar_t* pattern, bool subfolders, MatchWalk* walk)
{
    std::vector<std::wstring> names;
    if (!ListOrSay(folder, pattern, false, &names, walk))
        return;
    for (const std::wstring& name : names) {
        if (walk->status >= walk->stopAt)
            return;
        walk->matched = true;
        int status = walk->found((folder + name).c_str(), walk->context);
        walk->status = std::max(walk->status, status);
    }
    if (!subfolders || !ListOrSay(folder, L"*", true, &names, walk))
        return;
    for (const std::wstring& name : names) {
        if (walk->status >= walk->stopAt)
            return;
        WalkFolder(folder + name + L"\\", pattern, subfolders, walk);
    }
}

} // namespace

void SetFolderListingForTesting(FolderListing listing)
{
    listFolder = listing ? listing : FindFirstFileExW;
}

void WalkMatches(const wchar_t* pattern, bool subfolders, MatchWalk* walk)
{
    std::wstring folder, name;
    bool wildcard = wcspbrk(pattern, L"*?") != nullptr;
    DWORD attributes = GetFileAttributesW(pattern);
    if (subfolders && !wildcard && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        folder = pattern;
        name = L"*";
        if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
            folder += L'\\';
    } else {
        size_t folderLength = 0;
        for (size_t i = 0; pattern[i]; ++i) {
            if (pattern[i] == L'\\' || pattern[i] == L'/' || (i == 1 && pattern[i] == L':'))
                folderLength = i + 1;
        }
        folder.assign(pattern, folderLength);
        name = pattern + folderLength;
    }
    WalkFolder(folder, name.c_str(), subfolders, walk);
}
