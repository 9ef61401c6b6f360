#include "path_check.h"

#include <winioctl.h>
#include <winternl.h>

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
PathKind ClassifyDeviceName(const char* rest)
{
    const char* end = strchr(rest, '\\');
    size_t length = end ? static_cast<size_t>(end - rest) : strlen(rest);
    const char* after = rest + length;
    while (*after == '\\')
        ++after;
    bool deviceItself = *after == '\0';

    // What a client may name: a file on a local drive or volume, a local pipe, a DOS device.
    // A file on a drive or volume is judged by its opened handle, which tells what the path
    // really reached (ClassifyOpenedFile).
    if (IsDriveLetter(rest, length))
        return deviceItself ? PathDiskOrVolume : PathLocal;
    if (StartsWithNoCase(rest, length, "Volume{") && rest[length - 1] == '}')
        return deviceItself ? PathDiskOrVolume : PathLocal;
    if (EqualsNoCase(rest, length, "pipe") && !deviceItself)
        return PathLocal;
    if (IsDosDevice(rest, length) && deviceItself)
        return PathLocal;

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

// FILE_FS_DEVICE_INFORMATION, from the driver kit's headers.
struct DeviceInformation {
    ULONG deviceType;
    ULONG characteristics;
};
constexpr FS_INFORMATION_CLASS FileFsDeviceInformationClass = static_cast<FS_INFORMATION_CLASS>(4);
constexpr ULONG RemoteDevice = 0x10; // FILE_REMOTE_DEVICE

bool IsNetworkDevice(ULONG type)
{
    switch (type) {
    case FILE_DEVICE_NETWORK:
    case FILE_DEVICE_NETWORK_BROWSER:
    case FILE_DEVICE_NETWORK_FILE_SYSTEM:
    case FILE_DEVICE_NETWORK_REDIRECTOR:
    case FILE_DEVICE_DFS:
    case FILE_DEVICE_DFS_FILE_SYSTEM:
    case FILE_DEVICE_DFS_VOLUME:
        return true;
    default:
        return false;
    }
}

// The devices that hold file systems on local storage.
bool IsLocalStorage(ULONG type)
{
    switch (type) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
    case FILE_DEVICE_DVD:
    case FILE_DEVICE_VIRTUAL_DISK:
        return true;
    default:
        return false;
    }
}

// The character devices that the DOS device names lead to.
bool IsDosDeviceType(ULONG type)
{
    switch (type) {
    case FILE_DEVICE_NULL:
    case FILE_DEVICE_SERIAL_PORT:
    case FILE_DEVICE_PARALLEL_PORT:
    case FILE_DEVICE_PRINTER:
    case FILE_DEVICE_MODEM:
        return true;
    default:
        return false;
    }
}

// A handle of a file has its name on the volume ("\dir\f.txt"); one of the volume or disk
// itself has none, or only the root's "\".
bool HasFileName(HANDLE file)
{
    struct {
        FILE_NAME_INFO info;
        WCHAR more[MAX_PATH];
    } name = {};
    if (!GetFileInformationByHandleEx(file, FileNameInfo, &name, sizeof name))
        return GetLastError() == ERROR_MORE_DATA; // a name longer than the buffer is still a name
    size_t characters = name.info.FileNameLength / sizeof(WCHAR);
    return characters > 1 || (characters == 1 && name.info.FileName[0] != L'\\');
}

} // namespace

PathKind ClassifyPath(const char* path)
{
    // "\\?\" and "\??\" paths reach the object manager as they stand, with no "." or ".."
    // resolved and no "/" turned into "\", so they are judged as written.
    if (HasPrefix(path, "\\\\?\\") || HasPrefix(path, "\\??\\"))
        return ClassifyDeviceName(path + 4);

    // Everything else is resolved as CreateFileA resolves it.
    char full[1024];
    DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full)
        return PathUnresolved;
    if (IsSeparator(full[0]) && IsSeparator(full[1])) {
        if ((full[2] == '.' || full[2] == '?') && IsSeparator(full[3]))
            return ClassifyDeviceName(full + 4);
        return PathRemote; // \\host\share
    }
    if (IsDriveLetter(full, 2) && full[2] == '\\')
        return PathLocal;
    return PathNotServed;
}

PathKind ClassifyOpenedFile(HANDLE file, DWORD fileType)
{
    // The device of the handle: for a file, that of its volume.
    IO_STATUS_BLOCK status = {};
    DeviceInformation device = {};
    if (!NT_SUCCESS(NtQueryVolumeInformationFile(file, &status, &device, sizeof device, FileFsDeviceInformationClass)))
        return OpenedNotServed;
    if ((device.characteristics & RemoteDevice) || IsNetworkDevice(device.deviceType) || fileType == FILE_TYPE_REMOTE)
        return OpenedRemote;
    switch (fileType) {
    case FILE_TYPE_DISK:
        if (!IsLocalStorage(device.deviceType))
            return OpenedNotServed;
        return HasFileName(file) ? PathLocal : OpenedDiskOrVolume;
    case FILE_TYPE_PIPE:
        return device.deviceType == FILE_DEVICE_NAMED_PIPE ? PathLocal : OpenedNotServed;
    case FILE_TYPE_CHAR:
        return IsDosDeviceType(device.deviceType) ? PathLocal : OpenedNotServed;
    default:
        return OpenedNotServed; // Windows cannot say what it is
    }
}
