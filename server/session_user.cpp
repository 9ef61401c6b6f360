#include "session_user.h"
#include "session_user_testing.h"

#include <wtsapi32.h>

namespace {

// The channel's objects live in terminal session 1, where its clients run.
constexpr ULONG ChannelSessionId = 1;

SessionTokenQuery sessionTokenQuery = WTSQueryUserToken;

// A file's descriptor, read into a buffer of the process rather than one that the system
// allocates. Only the request thread reads one, one request at a time.
alignas(8) char descriptorBuffer[16 << 10];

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

void SetSessionTokenQueryForTesting(SessionTokenQuery query)
{
    sessionTokenQuery = query ? query : WTSQueryUserToken;
}

bool ActAsSessionUser(SessionUser* user)
{
    user->token = nullptr;
    HANDLE primary = nullptr;
    if (!sessionTokenQuery(ChannelSessionId, &primary))
        return false;
    // The thread and the access check both need an impersonation token of the user.
    HANDLE impersonation = nullptr;
    BOOL duplicated = DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                                       TokenImpersonation, &impersonation);
    CloseHandle(primary);
    if (!duplicated)
        return false;
    if (!SetThreadToken(nullptr, impersonation)) {
        CloseHandle(impersonation);
        return false;
    }
    user->token = impersonation;
    return true;
}

void StopActingAsSessionUser()
{
    SetThreadToken(nullptr, nullptr);
}

bool SessionUserMayRead(const SessionUser& user, HANDLE file, DWORD fileType)
{
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptorBuffer, sizeof descriptorBuffer, &needed))
        return fileType != FILE_TYPE_DISK;
    if (IsEmptyDescriptor(descriptorBuffer))
        return fileType != FILE_TYPE_DISK;
    GENERIC_MAPPING fileRights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PrivilegesUsed privileges;
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    return AccessCheck(descriptorBuffer, user.token, FILE_READ_DATA, &fileRights, &privileges.set, &privilegesSize,
                       &granted, &allowed) &&
           allowed;
}

void ReleaseSessionUser(SessionUser* user)
{
    if (user->token)
        CloseHandle(user->token);
    user->token = nullptr;
}
