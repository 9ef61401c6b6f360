// The access lists of the channel's objects: full access for LocalSystem, the client's rights for the session's user.
#include "access_lists.h"

#include <aclapi.h>

namespace {

// Three ACEs and their SIDs fit easily; the buffer stays on the stack.
constexpr DWORD AclBufferSize = 512;

bool AddAllowed(PACL acl, WELL_KNOWN_SID_TYPE type, DWORD access)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    return CreateWellKnownSid(type, nullptr, sid, &sidSize) &&
           AddAccessAllowedAce(acl, ACL_REVISION, access, sid);
}

} // namespace

DWORD ProtectKernelObject(HANDLE object, DWORD fullAccess, DWORD clientAccess, PSID client)
{
    alignas(DWORD) BYTE buffer[AclBufferSize];
    PACL acl = reinterpret_cast<PACL>(buffer);
    // Only LocalSystem and the Administrators hold WRITE_DAC and WRITE_OWNER, so nobody else
    // can widen the list or take the object over.
    if (!InitializeAcl(acl, sizeof buffer, ACL_REVISION) ||
        !AddAllowed(acl, WinLocalSystemSid, fullAccess) ||
        !AddAllowed(acl, WinBuiltinAdministratorsSid, fullAccess) ||
        (client && !AddAccessAllowedAce(acl, ACL_REVISION, clientAccess, client)))
        return GetLastError();
    return SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           acl, nullptr);
}

DWORD OwnKernelObject(HANDLE object)
{
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size))
        return GetLastError();
    return SetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr, nullptr,
                           nullptr);
}
