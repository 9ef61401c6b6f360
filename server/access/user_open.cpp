// A request's file: opened as the session's user, then judged by its handle.
#include "access/user_open.h"
#include "threads/call_watchdog.h"
#include "access/session_user.h"

#include <winioctl.h>
#include <winternl.h>

#include <cstring>

namespace {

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

// An access check's record of the privileges it used; reading files uses none, but a token may
// hold several.
struct PrivilegesUsed {
    PRIVILEGE_SET set;
    LUID_AND_ATTRIBUTES more[16];
};

// Wine gives pipes and devices a descriptor with neither owner nor access list: they have none.
bool IsEmptyDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && !owner &&
           GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && !present;
}

} // namespace

bool SessionUserMayRead(UserOpenSpace* space, HANDLE file, DWORD fileType)
{
    const SessionUser& user = space->user;
    char* descriptorBuffer = space->descriptor;
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptorBuffer, LargestDescriptorSize, &needed))
        return fileType != FILE_TYPE_DISK;
    if (IsEmptyDescriptor(descriptorBuffer))
        return fileType != FILE_TYPE_DISK;
    AllowedDescriptor& known = space->allowed;
    DWORD size = GetSecurityDescriptorLength(descriptorBuffer);
    if (known.size != 0 && known.size == size && known.logonNumber == user.logonNumber &&
        memcmp(known.bytes, descriptorBuffer, size) == 0)
        return true;
    GENERIC_MAPPING fileRights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PrivilegesUsed privileges;
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!AccessCheck(descriptorBuffer, user.token, FILE_READ_DATA, &fileRights, &privileges.set, &privilegesSize,
                     &granted, &allowed) ||
        !allowed)
        return false;
    if (size <= sizeof known.bytes) {
        memcpy(known.bytes, descriptorBuffer, size);
        known.size = size;
        known.logonNumber = user.logonNumber;
    }
    return true;
}

Refusal CheckOpenedFile(HANDLE file, DWORD* fileType)
{
    // The device of the handle (for a file, that of its volume): GetFileType asks the same query
    // and maps its device type, so one query gives both the kind of the handle and its judgement.
    *fileType = FILE_TYPE_UNKNOWN;
    IO_STATUS_BLOCK status = {};
    DeviceInformation device = {};
    if (!NT_SUCCESS(NtQueryVolumeInformationFile(file, &status, &device, sizeof device, FileFsDeviceInformationClass)))
        return OpenedNotServed;
    if ((device.characteristics & RemoteDevice) || IsNetworkDevice(device.deviceType))
        return OpenedRemote;
    if (IsLocalStorage(device.deviceType)) {
        *fileType = FILE_TYPE_DISK;
        return HasFileName(file) ? NotRefused : OpenedDiskOrVolume;
    }
    if (device.deviceType == FILE_DEVICE_NAMED_PIPE) {
        *fileType = FILE_TYPE_PIPE;
        return NotRefused;
    }
    if (IsDosDeviceType(device.deviceType)) {
        *fileType = FILE_TYPE_CHAR;
        return NotRefused;
    }
    return OpenedNotServed; // no local file, pipe or DOS device
}

HANDLE OpenRequestFile(UserOpenSpace* space, const char* path, DWORD* type, Refusal* refusal)
{
    *refusal = NotRefused;
    // The thread goes on acting as the user after the open: what it does next (the handle's
    // checks, the reads, the close) goes through the handle alone. The log, the region and the
    // reply are the request thread's, which acts as the service.
    SessionUser* user = &space->user;
    switch (ActAsSessionUser(user)) {
    case ActingAsUser:
        break;
    case ActingAsNobody:
        *refusal = NoSessionUser;
        return INVALID_HANDLE_VALUE;
    case ActingAsAnEarlierUser:
        *refusal = NotReverted;
        return INVALID_HANDLE_VALUE;
    }
    // The open of fopen(path, "rt"): read access, shared with readers and writers, existing
    // files only; folders are refused. A pipe's server may impersonate its client: the service
    // lets it only identify the user. The open is watched: an oplock on the file would hold it.
    HANDLE file = INVALID_HANDLE_VALUE;
    if (BeginWatchedCall()) {
        file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        EndWatchedCall();
    }
    if (file != INVALID_HANDLE_VALUE) {
        *refusal = CheckOpenedFile(file, type);
        if (*refusal == NotRefused && !SessionUserMayRead(space, file, *type))
            *refusal = OpenedNotReadable;
        if (*refusal != NotRefused) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }
    return file;
}
