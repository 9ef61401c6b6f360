#include "path_check.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The length of the first component of path: up to its first separator or its end.
size_t ComponentLength(const char* path)
{
    size_t length = 0;
    while (path[length] && !IsSeparator(path[length]))
        ++length;
    return length;
}

bool OnlySeparators(const char* text)
{
    while (IsSeparator(*text))
        ++text;
    return *text == '\0';
}

bool StartsWithNoCase(const char* text, size_t length, const char* prefix)
{
    size_t prefixLength = strlen(prefix);
    return length >= prefixLength && _strnicmp(text, prefix, prefixLength) == 0;
}

bool IsDriveLetter(const char* text, size_t length)
{
    return length == 2 && text[1] == ':' && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z');
}

// GetDriveTypeA wants the root with its trailing backslash: "N:\" or "\\?\Volume{...}\".
bool RootIsRemote(const char* prefix, const char* name, size_t length)
{
    char root[MAX_PATH];
    size_t prefixLength = strlen(prefix);
    if (prefixLength + length + 2 > sizeof root)
        return false;
    memcpy(root, prefix, prefixLength);
    memcpy(root + prefixLength, name, length);
    root[prefixLength + length] = '\\';
    root[prefixLength + length + 1] = '\0';
    return GetDriveTypeA(root) == DRIVE_REMOTE;
}

// A path in the device namespace, after its "\\.\", "\\?\" or "\??\": a name from the
// system's table of device links, then what that device is asked to open.
PathKind ClassifyDevicePath(const char* rest)
{
    size_t length = ComponentLength(rest);
    bool deviceItself = OnlySeparators(rest + length);
    // UNC and the redirectors' own devices reach other hosts.
    for (const char* redirector : {"UNC", "Mup", "LanmanRedirector", "WebDavRedirector"}) {
        if (length == strlen(redirector) && _strnicmp(rest, redirector, length) == 0)
            return PathRemote;
    }
    if (length == strlen("GLOBALROOT") && _strnicmp(rest, "GLOBALROOT", length) == 0)
        return PathKernelName;
    if (IsDriveLetter(rest, length) || StartsWithNoCase(rest, length, "Volume{")) {
        if (deviceItself)
            return PathDiskOrVolume;
        // A drive is judged by its root "N:\", a volume by "\\?\Volume{...}\".
        return RootIsRemote(IsDriveLetter(rest, length) ? "" : "\\\\?\\", rest, length) ? PathRemote : PathLocal;
    }
    for (const char* disk : {"PhysicalDrive", "Harddisk", "CdRom"}) {
        if (StartsWithNoCase(rest, length, disk))
            return PathDiskOrVolume;
    }
    return PathLocal; // pipes, mailslots, NUL, serial ports and other local devices
}

bool HasPrefix(const char* path, const char* prefix)
{
    return strncmp(path, prefix, strlen(prefix)) == 0;
}

} // namespace

PathKind ClassifyPath(const char* path)
{
    // "\\?\" and "\??\" paths reach the object manager as they stand, with no "." or ".."
    // resolved, so they are judged as written.
    if (HasPrefix(path, "\\\\?\\") || HasPrefix(path, "\\??\\"))
        return ClassifyDevicePath(path + 4);

    // Everything else is resolved as CreateFileA resolves it.
    char full[1024];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full)
        return PathUnresolved;
    if (IsSeparator(full[0]) && IsSeparator(full[1])) {
        if ((full[2] == '.' || full[2] == '?') && IsSeparator(full[3]))
            return ClassifyDevicePath(full + 4);
        return PathRemote; // \\host\share
    }
    if (IsDriveLetter(full, 2))
        return RootIsRemote("", full, 2) ? PathRemote : PathLocal;
    return PathLocal;
}
