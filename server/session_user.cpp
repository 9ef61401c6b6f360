/*
 * Lends the calling thread the identity of the channel session's user: ActAsSessionUser takes it
 * on, StopActingAsSessionUser drops it, and ReleaseSessionUser closes the token, which outlives
 * the revert for the access check.
 */
#include "session_user.h"
#include "session_user_testing.h"

#include "protocol.h"

#include <wtsapi32.h>

namespace {

SessionTokenQuery sessionTokenQuery = WTSQueryUserToken;
ThreadTokenSetter revertThreadToken = SetThreadToken;

} // namespace

void SetSessionTokenQueryForTesting(SessionTokenQuery query)
{
    sessionTokenQuery = query ? query : WTSQueryUserToken;
}

void SetRevertForTesting(ThreadTokenSetter revert)
{
    revertThreadToken = revert ? revert : SetThreadToken;
}

bool ActAsSessionUser(SessionUser* user)
{
    // Cleared first, so after any failed return ReleaseSessionUser finds nothing to close.
    user->token = nullptr;
    HANDLE primary = nullptr;
    if (!sessionTokenQuery(ChannelSessionId, &primary))
        return false;
    // The thread and the access check both need an impersonation token of the user.
    HANDLE impersonation = nullptr;
    BOOL duplicated = DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                                       TokenImpersonation, &impersonation);
    // The duplicate is a separate token, so this one is closed whether or not duplication worked.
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

bool StopActingAsSessionUser()
{
    if (revertThreadToken(nullptr, nullptr))
        return true;
    // Even if this second try succeeds, the caller gets false.
    RevertToSelf();
    return false;
}

void ReleaseSessionUser(SessionUser* user)
{
    if (user->token)
        CloseHandle(user->token);
    // A repeated release then closes nothing.
    user->token = nullptr;
}
