// The log file writer: one line per call, appended to the log itself and nothing else.
#include "log.h"
#include "log_testing.h"

#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The log's name for NtCreateFile: LogFilePath in the object manager's form.
constexpr wchar_t LogFileNtPath[] = L"\\??\\C:\\logfile.log";
// What the log's handle names once opened, as GetFinalPathNameByHandleA gives it.
constexpr char LogFileFinalPath[] = "\\\\?\\C:\\logfile.log";

// From the driver kit's headers.
constexpr ULONG CompleteIfOplocked = 0x00000100;    // FILE_COMPLETE_IF_OPLOCKED
constexpr ULONG OpenReparsePoint = 0x00200000;      // FILE_OPEN_REPARSE_POINT
constexpr NTSTATUS OplockBreakInProgress = 0x00000108;
constexpr NTSTATUS NameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS NameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr FILE_INFORMATION_CLASS FileInternalInformationClass = static_cast<FILE_INFORMATION_CLASS>(6);

// The writer's state, all under the lock: the process's own threads take turns at the file, which
// is opened without sharing.
SRWLOCK logFileLock = SRWLOCK_INIT;
bool logClosed = false;  // WriteLastLog has written the process's last line
bool lineTorn = false;   // the file ends in part of a line that could not be cut back
LogCutBack cutBack = SetEndOfFile;
LogOpen logOpen = NtCreateFile;

// The file index of the log file that the last full check passed, so that a line to the same
// file asks only its link count (below).
bool knownLog = false;
LONGLONG knownLogIndex = 0;

// The access list of a log that the writer creates: SYSTEM and the Administrators alone, not
// inherited from C:\, which lets every user read. The log names every request's path, whoever sent
// it, and a reader could also hold it open without sharing and drop every line. A log that exists
// keeps the list an administrator gave it. Made once, in buffers of the writer's own.
struct LogFileSecurity {
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) BYTE acl[256];
    bool made;
};
LogFileSecurity logFileSecurity = {};

bool AllowFullAccess(PACL acl, WELL_KNOWN_SID_TYPE type)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &sidSize) && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
}

// Called with the lock held. nullptr when the list cannot be made: the log is then not created.
PSECURITY_DESCRIPTOR NewLogFileSecurity()
{
    LogFileSecurity& security = logFileSecurity;
    if (!security.made) {
        PACL acl = reinterpret_cast<PACL>(security.acl);
        security.made = InitializeAcl(acl, sizeof security.acl, ACL_REVISION) && AllowFullAccess(acl, WinLocalSystemSid) &&
                        AllowFullAccess(acl, WinBuiltinAdministratorsSid) &&
                        InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                        SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE) &&
                        SetSecurityDescriptorControl(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    return security.made ? &security.descriptor : nullptr;
}

// Opens the log for appending, so that the open can neither wait nor follow a link.
// - FILE_COMPLETE_IF_OPLOCKED: a user who may read the log may hold an oplock on it, and a plain
//   open would wait until they let go, while the request loop or the stop holds its lock. This
//   open completes at once instead, and the line is dropped.
// - FILE_OPEN_REPARSE_POINT: a link at the log's name is opened as itself, and then refused.
// Open if it exists, else create, as two steps: Wine follows a Unix symlink at the name whatever
// the flag, and an open-or-create through a dangling one would create its target; a create
// (O_EXCL) refuses it.
HANDLE OpenLogFile()
{
    UNICODE_STRING name = {static_cast<USHORT>(sizeof LogFileNtPath - sizeof(wchar_t)),
                           static_cast<USHORT>(sizeof LogFileNtPath), const_cast<PWSTR>(LogFileNtPath)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    OBJECT_ATTRIBUTES creating = attributes;
    creating.SecurityDescriptor = NewLogFileSecurity();
    const ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH |
                          OpenReparsePoint | CompleteIfOplocked;
    // Once more if the file came or went between the two steps. The steps are a static array:
    // over a braced list, or an array on the stack, gcc 12's analyzer misreports the range-for
    // (a "use of uninitialized value *__for_begin" that is not).
    static constexpr ULONG dispositions[] = {FILE_OPEN, FILE_CREATE};
    for (int round = 0; round < 2; ++round) {
        for (ULONG disposition : dispositions) {
            if (disposition == FILE_CREATE && !creating.SecurityDescriptor)
                return INVALID_HANDLE_VALUE;
            HANDLE file = nullptr;
            IO_STATUS_BLOCK io = {};
            NTSTATUS status = logOpen(&file, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                      disposition == FILE_CREATE ? &creating : &attributes, &io, nullptr,
                                      FILE_ATTRIBUTE_NORMAL, 0, disposition, options, nullptr, 0);
            if (status == OplockBreakInProgress) {
                CloseHandle(file);
                return INVALID_HANDLE_VALUE;
            }
            if (NT_SUCCESS(status))
                return file;
            if (status != NameNotFound && status != NameCollision)
                return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Whether the handle is the log itself: a plain file with one link, named \logfile.log on the
// volume of C:. A link at the name, a hard link to another file, a folder, or a file reached by
// any other route fails. The full questions are asked only of a file other than the one the last
// full check passed: a file index names one file of a volume, and with the link at the name
// opened as itself, the log's name can only lead to a file of C:'s volume. Its link count is
// asked every time, since a hard link to the log can be made at any time.
bool IsTheLogFile(HANDLE file)
{
    FILE_STANDARD_INFO standard = {};
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER index = {};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        standard.NumberOfLinks != 1 || standard.Directory ||
        !NT_SUCCESS(NtQueryInformationFile(file, &io, &index, sizeof index, FileInternalInformationClass)))
        return false;
    if (knownLog && index.QuadPart == knownLogIndex)
        return true;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    char finalPath[MAX_PATH];
    DWORD length = GetFinalPathNameByHandleA(file, finalPath, sizeof finalPath, VOLUME_NAME_DOS);
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || length == 0 || length >= sizeof finalPath ||
        _stricmp(finalPath, LogFileFinalPath) != 0)
        return false;
    knownLog = true;
    knownLogIndex = index.QuadPart;
    return true;
}

// Appends one line; called with the lock held.
int32_t AppendLine(const char* msg)
{
    if (logClosed)
        return -1;
    // Opened without sharing and closed again for every line, so the file is complete on disk
    // after each call and nothing is held between calls. Another process holding the file makes
    // the open fail and the line drop; so does a log that is not the log file itself.
    HANDLE file = OpenLogFile();
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    if (!IsTheLogFile(file)) {
        CloseHandle(file);
        return -1;
    }

    // The end as a 64-bit position: past 4 GiB, SetFilePointer without its high word fails, and
    // the line would go wherever the pointer stands, over the start of the file. A line whose
    // place cannot be found is dropped.
    LARGE_INTEGER end = {};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
        CloseHandle(file);
        return 0;
    }

    // The message, CR LF and the NUL fill the line buffer; a longer message is cut. After a torn
    // line, CR LF first ends it, so this line still starts on a line of its own.
    constexpr int LineEnd = 2;
    char buf[MaxLogMessageLength + LineEnd + 1];
    int kept = static_cast<int>(lineTorn ? MaxLogMessageLength - LineEnd : MaxLogMessageLength);
    int length = snprintf(buf, sizeof buf, "%s%.*s\r\n", lineTorn ? "\r\n" : "", kept, msg);
    DWORD res = 0;
    if (length > 0)
        WriteFile(file, buf, static_cast<DWORD>(length), &res, nullptr);
    if (res == static_cast<DWORD>(length)) {
        lineTorn = false;
    } else if (res > 0) {
        // A full disk may take part of a line: those bytes would lack their CR LF and the next
        // line would be glued to them. Cut the file back to where this line began; if that fails,
        // the next line ends them first. Either way this line is not written.
        if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !cutBack(file))
            lineTorn = true;
        res = 0;
    }
    CloseHandle(file);
    return static_cast<int32_t>(res);
}

} // namespace

void LockLogFile()
{
    AcquireSRWLockExclusive(&logFileLock);
}

void UnlockLogFile()
{
    ReleaseSRWLockExclusive(&logFileLock);
}

void SetLogOpenForTesting(LogOpen replacement)
{
    LockLogFile();
    logOpen = replacement ? replacement : NtCreateFile;
    UnlockLogFile();
}

void SetLogCutBackForTesting(LogCutBack replacement)
{
    LockLogFile();
    cutBack = replacement ? replacement : SetEndOfFile;
    UnlockLogFile();
}

int32_t WriteLog(const char* msg)
{
    LockLogFile();
    int32_t res = AppendLine(msg);
    UnlockLogFile();
    return res;
}

int32_t WriteLastLog(const char* msg)
{
    LockLogFile();
    int32_t res = AppendLine(msg);
    logClosed = true;
    UnlockLogFile();
    return res;
}

void EscapeForLog(const char* text, char* out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at; ++at) {
        char escape[4];
        size_t length = 0;
        if (*at >= 0x20 && *at != 0x7F) {
            escape[length++] = static_cast<char>(*at);
        } else {
            escape[length++] = '\\';
            if (*at == '\r' || *at == '\n' || *at == '\t') {
                escape[length++] = *at == '\r' ? 'r' : *at == '\n' ? 'n' : 't';
            } else {
                escape[length++] = 'x';
                escape[length++] = hex[*at >> 4];
                escape[length++] = hex[*at & 0xF];
            }
        }
        if (used + length >= size)
            break;
        memcpy(out + used, escape, length);
        used += length;
    }
    out[used] = '\0';
}
