// The files that a FILE argument names: each folder opened once, judged and listed through that one
// handle, and its subfolders opened through it in turn.
#include "file_matches.h"
#include "file_matches_testing.h"

#include <winternl.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

FileInformationQuery fileInformation = GetFileInformationByHandleEx;

// Folders are named by their full path with the "\\?\" prefix, so that a tree may go deeper than
// MAX_PATH and every name is taken as it was listed.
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

bool IsDotEntry(const std::wstring& name)
{
    return name == L"." || name == L"..";
}

// By name, ignoring case as the file system does, then exactly: the same order on every volume.
bool NameBefore(const std::wstring& a, const std::wstring& b)
{
    int order = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
    return order == CSTR_EQUAL ? a < b : order == CSTR_LESS_THAN;
}

// A link to another place: a reparse point whose tag is a name surrogate (a junction, a symbolic
// link), or whose tag is not known (Wine lists its symbolic links so). Other reparse points, the
// placeholders of cloud and projected file systems among them, are folders with their files.
bool IsLink(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

struct Entry {
    std::wstring name;
    std::wstring shortName;
    DWORD attributes;
    DWORD tag; // the reparse tag, when attributes say it is a reparse point
};

// Every entry of the open folder, by its handle. False when it cannot be listed.
bool ListFolder(HANDLE folder, std::vector<Entry>* entries, DWORD* error)
{
    entries->clear();
    std::vector<char> buffer(64 << 10);
    for (FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;; query = FileIdBothDirectoryInfo) {
        if (!fileInformation(folder, query, buffer.data(), static_cast<DWORD>(buffer.size()))) {
            *error = GetLastError();
            return *error == ERROR_NO_MORE_FILES;
        }
        for (const char* at = buffer.data();;) {
            const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            // For a reparse point, EaSize holds its tag.
            entries->push_back({std::wstring(found->FileName, found->FileNameLength / sizeof(WCHAR)),
                                std::wstring(found->ShortName, found->ShortNameLength / sizeof(WCHAR)),
                                found->FileAttributes, found->EaSize});
            if (!found->NextEntryOffset)
                break;
            at += found->NextEntryOffset;
        }
    }
}

// Whether name matches the Win32 pattern as FindFirstFile matches it: its * ? and . are first
// given the DOS meanings the system gives them (DOS_STAR, DOS_QM, DOS_DOT), then matched as the
// file system matches, ignoring case, against the long name or the short one.
constexpr wchar_t DosStar = L'<', DosQm = L'>', DosDot = L'"';

std::wstring DosPattern(const wchar_t* pattern)
{
    std::wstring dos;
    for (const wchar_t* at = pattern; *at; ++at) {
        if (*at == L'?')
            dos += DosQm;
        else if (*at == L'.' && (at[1] == L'?' || at[1] == L'*' || at[1] == L'\0'))
            dos += DosDot;
        else if (*at == L'*' && at[1] == L'.')
            dos += DosStar;
        else
            dos += *at;
    }
    return dos;
}

bool SameCharacter(wchar_t a, wchar_t b)
{
    return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

// The file system's expression match, with every position of pattern and name tried once.
bool MatchesDos(const std::wstring& pattern, const std::wstring& name)
{
    size_t p = pattern.size(), n = name.size();
    size_t lastDot = name.rfind(L'.');
    // matches[i][j]: pattern from i matches name from j.
    std::vector<std::vector<char>> matches(p + 1, std::vector<char>(n + 1, 0));
    matches[p][n] = 1;
    for (size_t i = p; i-- > 0;) {
        for (size_t j = n + 1; j-- > 0;) {
            bool more = j < n;
            bool match = false;
            switch (pattern[i]) {
            case L'*':
                match = matches[i + 1][j] || (more && matches[i][j + 1]);
                break;
            case DosStar: // any characters up to the name's last dot, which it does not take
                match = matches[i + 1][j] || (more && j != lastDot && matches[i][j + 1]);
                break;
            case L'?':
                match = more && matches[i + 1][j + 1];
                break;
            case DosQm: // one character; none at a dot or the end
                match = more && name[j] != L'.' ? matches[i + 1][j + 1] : matches[i + 1][j];
                break;
            case DosDot: // a dot, or nothing at the end
                match = more ? name[j] == L'.' && matches[i + 1][j + 1] : matches[i + 1][j];
                break;
            default:
                match = more && SameCharacter(pattern[i], name[j]) && matches[i + 1][j + 1];
                break;
            }
            matches[i][j] = static_cast<char>(match);
        }
    }
    return matches[0][0] != 0;
}

bool Matches(const std::wstring& dosPattern, const Entry& entry)
{
    return MatchesDos(dosPattern, entry.name) || (!entry.shortName.empty() && MatchesDos(dosPattern, entry.shortName));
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

// A folder of the walk: as shown ("" for the current one, else ending in a separator), as listed
// (its "\\?\" path, ending in a separator), and open.
struct Folder {
    std::wstring shown;
    std::wstring listed;
    HANDLE handle;
};

void SayUnreadable(const Folder& folder, DWORD error, MatchWalk* walk)
{
    walk->cannotRead(FolderShown(folder.shown).c_str(), error, walk->context);
    walk->unreadable = true;
}

// Opens a subfolder by its name in the open folder, never following a link there: a folder that
// was swapped for a link after it was listed is opened as the link itself, and its handle tells.
HANDLE OpenSubfolder(HANDLE parent, const std::wstring& name, DWORD* error)
{
    UNICODE_STRING relative = {static_cast<USHORT>(name.size() * sizeof(WCHAR)), static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                               const_cast<PWSTR>(name.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE folder = nullptr;
    NTSTATUS status = NtCreateFile(&folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                                       FILE_OPEN_FOR_BACKUP_INTENT,
                                   nullptr, 0);
    if (!NT_SUCCESS(status)) {
        *error = RtlNtStatusToDosError(status);
        return nullptr;
    }
    return folder;
}

// The files of one open folder that match the pattern, then, with subfolders, those below it.
void WalkFolder(const Folder& folder, const std::wstring& dosPattern, bool subfolders, MatchWalk* walk)
{
    std::vector<Entry> entries;
    DWORD error = 0;
    if (!ListFolder(folder.handle, &entries, &error)) {
        SayUnreadable(folder, error, walk);
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return NameBefore(a.name, b.name); });
    for (const Entry& entry : entries) {
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || !Matches(dosPattern, entry))
            continue;
        if (walk->status >= walk->stopAt)
            return;
        walk->matched = true;
        int status = walk->found((folder.shown + entry.name).c_str(), (folder.listed + entry.name).c_str(), walk->context);
        walk->status = std::max(walk->status, status);
    }
    if (!subfolders)
        return;
    for (const Entry& entry : entries) {
        if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || IsDotEntry(entry.name) || IsLink(entry.attributes, entry.tag))
            continue;
        if (walk->status >= walk->stopAt)
            return;
        Folder below = {folder.shown + entry.name + L"\\", folder.listed + entry.name + L"\\", nullptr};
        below.handle = OpenSubfolder(folder.handle, entry.name, &error);
        FILE_ATTRIBUTE_TAG_INFO kind = {};
        if (!below.handle) {
            SayUnreadable(below, error, walk);
            continue;
        }
        if (!fileInformation(below.handle, FileAttributeTagInfo, &kind, sizeof kind))
            SayUnreadable(below, GetLastError(), walk);
        else if ((kind.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(kind.FileAttributes, kind.ReparseTag))
            WalkFolder(below, dosPattern, subfolders, walk);
        CloseHandle(below.handle);
    }
}

} // namespace

void SetFileInformationQueryForTesting(FileInformationQuery query)
{
    fileInformation = query ? query : GetFileInformationByHandleEx;
}

void WalkMatches(const wchar_t* pattern, bool subfolders, MatchWalk* walk)
{
    Folder folder;
    std::wstring name;
    bool wildcard = wcspbrk(pattern, L"*?") != nullptr;
    DWORD attributes = GetFileAttributesW(pattern);
    if (subfolders && !wildcard && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        folder.shown = pattern;
        name = L"*";
        if (!folder.shown.empty() && folder.shown.back() != L'\\' && folder.shown.back() != L'/')
            folder.shown += L'\\';
    } else {
        size_t folderLength = 0;
        for (size_t i = 0; pattern[i]; ++i) {
            if (pattern[i] == L'\\' || pattern[i] == L'/' || (i == 1 && pattern[i] == L':'))
                folderLength = i + 1;
        }
        folder.shown.assign(pattern, folderLength);
        name = pattern + folderLength;
    }
    // The folder the user named is opened as named, links followed, as any command follows them.
    folder.listed = ListingPath(folder.shown);
    if (folder.listed.empty() || folder.listed.back() != L'\\')
        folder.listed += L'\\';
    folder.handle = CreateFileW(folder.listed.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder.handle == INVALID_HANDLE_VALUE) {
        SayUnreadable(folder, GetLastError(), walk);
        return;
    }
    FILE_ATTRIBUTE_TAG_INFO kind = {};
    if (!fileInformation(folder.handle, FileAttributeTagInfo, &kind, sizeof kind))
        SayUnreadable(folder, GetLastError(), walk);
    else
        WalkFolder(folder, DosPattern(name.c_str()), subfolders, walk);
    CloseHandle(folder.handle);
}
