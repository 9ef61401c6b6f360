#include "log.h"
#include "log_testing.h"

#include <cstdio>
#include <cstring>

namespace {

// The writer's state, all under the lock: the process's own threads take turns at the file, which
// is opened without sharing.
SRWLOCK logFileLock = SRWLOCK_INIT;
bool logClosed = false;  // WriteLastLog has written the process's last line
bool lineTorn = false;   // the file ends in part of a line that could not be cut back
LogCutBack cutBack = SetEndOfFile;

// Appends one line; called with the lock held.
int32_t AppendLine(const char* msg)
{
    if (logClosed)
        return -1;
    // Opened without sharing and closed again for every line, so the file is complete on disk
    // after each call and nothing is held between calls. Another process holding the file makes
    // the open fail and the line drop.
    HANDLE file = CreateFileA(LogFilePath, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;

    // The end as a 64-bit position: past 4 GiB, SetFilePointer without its high word fails, and
    // the line would go wherever the pointer stands, over the start of the file. A line whose
    // place cannot be found is dropped.
    LARGE_INTEGER end = {};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
        CloseHandle(file);
        return 0;
    }

    // 253 characters of message, CR LF and the NUL fill the line buffer; a longer message is cut.
    // After a torn line, CR LF first ends it, so this line still starts on a line of its own.
    char buf[256];
    int length = snprintf(buf, sizeof buf, "%s%.*s\r\n", lineTorn ? "\r\n" : "", lineTorn ? 251 : 253, msg);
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
