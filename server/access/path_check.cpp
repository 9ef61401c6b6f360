// A request path judged by its form, before anything is opened.
#include "access/path_check.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>

namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool EqualsNoCase(const char* text, size_t length, const char* word)
{
    return length == strlen(word) && _strnicmp(text, word, length) == 0;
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

// "NUL", "AUX", "PRN", "COM1".."COM9", "LPT1".."LPT9": the DOS devices a client may name.
bool IsDosDevice(const char* name, size_t length)
{
    for (const char* device : {"NUL", "AUX", "PRN"}) {
        if (EqualsNoCase(name, length, device))
            return true;
    }
    return length == 4 && (StartsWithNoCase(name, length, "COM") || StartsWithNoCase(name, length, "LPT")) &&
           name[3] >= '1' && name[3] <= '9';
}

// A name in the device namespace, after its "\\.\", "\\?\" or "\??\": a link from the system's
// table of DOS device names, then what that device is asked to open. The object manager splits
// these names at backslashes only.
Refusal CheckDeviceName(const char* rest)
{
    const char* end = strchr(rest, '\\');
    size_t length = end ? static_cast<size_t>(end - rest) : strlen(rest);
    const char* after = rest + length;
    while (*after == '\\')
        ++after;
    bool deviceItself = *after == '\0';

    // What a client may name: a file on a local drive or volume, a local pipe, a DOS device.
    // A file on a drive or volume is judged by its opened handle, which tells what the path
    // really reached (user_open.h).
    if (IsDriveLetter(rest, length))
        return deviceItself ? PathDiskOrVolume : NotRefused;
    if (StartsWithNoCase(rest, length, "Volume{") && rest[length - 1] == '}')
        return deviceItself ? PathDiskOrVolume : NotRefused;
    if (EqualsNoCase(rest, length, "pipe") && !deviceItself)
        return NotRefused;
    if (IsDosDevice(rest, length) && deviceItself)
        return NotRefused;

    // Everything else is refused; these names only tell the log why.
    for (const char* redirector : {"UNC", "Mup", "LanmanRedirector", "WebDavRedirector"}) {
        if (EqualsNoCase(rest, length, redirector))
            return PathRemote;
    }
    // "Global" leads back to the global device names, "GLOBALROOT" to the kernel's own.
    if (EqualsNoCase(rest, length, "Global") || EqualsNoCase(rest, length, "GLOBALROOT"))
        return PathKernelName;
    for (const char* disk : {"PhysicalDrive", "Harddisk", "CdRom", "Volume{"}) {
        if (StartsWithNoCase(rest, length, disk) && deviceItself)
            return PathDiskOrVolume;
    }
    return PathNotServed;
}

bool HasPrefix(const char* path, const char* prefix)
{
    return strncmp(path, prefix, strlen(prefix)) == 0;
}

} // namespace

Refusal CheckPath(const char* path)
{
    // "\\?\" and "\??\" paths reach the object manager as they stand, with no "." or ".."
    // resolved and no "/" turned into "\", so they are judged as written.
    if (HasPrefix(path, "\\\\?\\") || HasPrefix(path, "\\??\\"))
        return CheckDeviceName(path + 4);

    // Everything else is resolved as CreateFileA resolves it.
    char full[1024];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full)
        return PathUnresolved;
    if (IsSeparator(full[0]) && IsSeparator(full[1])) {
        if ((full[2] == '.' || full[2] == '?') && IsSeparator(full[3]))
            return CheckDeviceName(full + 4);
        return PathRemote; // \\host\share
    }
    if (IsDriveLetter(full, 2) && full[2] == '\\')
        return NotRefused;
    return PathNotServed;
}
