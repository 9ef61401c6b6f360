// The logon of session 1 followed, and a worker made to act as its user.
#include "access/session_user.h"
#include "access/session_user_testing.h"

#include "channel.h"
#include "protocol.h"
#include "threads/thread_start.h"

#include <wtsapi32.h>

namespace {

// The logon that the requests are read with. Each change makes a new logon number, by which a
// worker knows that the token it acts with is no longer the kept one.
struct KeptLogon {
    SRWLOCK lock;
    bool looked;  // the session has been looked at once
    LONG logonNumber; // counts the logons kept: a new one gets the next number
    HANDLE token; // the logon's impersonation token, or nullptr: nobody is logged on
    BYTE sid[SECURITY_MAX_SID_SIZE];
};
KeptLogon kept = {SRWLOCK_INIT, false, 0, nullptr, {}};

// One look at a time, so that the channel's grants come in the order of the looks.
SRWLOCK lookLock = SRWLOCK_INIT;

SessionLogonQuery sessionLogonQuery = QuerySessionLogon;
ThreadTokenSetter revertThreadToken = SetThreadToken;

struct Follower {
    HANDLE stop;
    HANDLE thread;
};
Follower follower = {nullptr, nullptr};

// A token's groups, read into a buffer of the process: a token holds at most 1024 SIDs, its user's
// among them. Only the look reads them, one look at a time.
constexpr size_t MaxTokenSids = 1024;
alignas(8) BYTE groupsBuffer[sizeof(TOKEN_GROUPS) + MaxTokenSids * (sizeof(SID_AND_ATTRIBUTES) + SECURITY_MAX_SID_SIZE)];

// The logon SID of the token (S-1-5-5-X-Y), unique to one logon; a token without one (a service's
// logon, say) is known by its user.
bool LogonSidOf(HANDLE token, PSID sid)
{
    DWORD size = 0;
    if (GetTokenInformation(token, TokenGroups, groupsBuffer, sizeof groupsBuffer, &size)) {
        const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(groupsBuffer);
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            if (groups->Groups[i].Attributes & SE_GROUP_LOGON_ID)
                return CopySid(SECURITY_MAX_SID_SIZE, sid, groups->Groups[i].Sid);
        }
    }
    return GetTokenInformation(token, TokenUser, groupsBuffer, sizeof groupsBuffer, &size) &&
           CopySid(SECURITY_MAX_SID_SIZE, sid, reinterpret_cast<const TOKEN_USER*>(groupsBuffer)->User.Sid);
}

DWORD WINAPI FollowSession(void*)
{
    while (WaitForSingleObject(follower.stop, FollowIntervalMs) == WAIT_TIMEOUT)
        FollowSessionLogon();
    return 0;
}

} // namespace

bool QuerySessionLogon(ULONG sessionId, HANDLE* token, PSID logonSid)
{
    *token = nullptr;
    HANDLE primary = nullptr;
    // On Windows this needs SE_TCB_NAME, which LocalSystem holds, and fails with ERROR_NO_TOKEN
    // while nobody is logged on; under Wine any process gets its own token back, so the tests stand
    // in for the failure (session_user_testing.h).
    if (!WTSQueryUserToken(sessionId, &primary))
        return false;
    // The thread and the access check both need an impersonation token of the user.
    HANDLE impersonation = nullptr;
    bool taken = LogonSidOf(primary, logonSid) &&
                 DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                                  TokenImpersonation, &impersonation);
    CloseHandle(primary);
    *token = impersonation;
    return taken;
}

void SetSessionLogonQueryForTesting(SessionLogonQuery query)
{
    sessionLogonQuery = query ? query : QuerySessionLogon;
}

void SetRevertForTesting(ThreadTokenSetter revert)
{
    revertThreadToken = revert ? revert : SetThreadToken;
}

void FollowSessionLogon()
{
    AcquireSRWLockExclusive(&lookLock);
    HANDLE token = nullptr;
    alignas(DWORD) BYTE sid[SECURITY_MAX_SID_SIZE];
    bool loggedOn = sessionLogonQuery(ChannelSessionId, &token, sid);
    if (!loggedOn && token) {
        CloseHandle(token);
        token = nullptr;
    }

    AcquireSRWLockExclusive(&kept.lock);
    bool changed = !kept.looked || (loggedOn ? !kept.token || !EqualSid(kept.sid, sid) : kept.token != nullptr);
    kept.looked = true;
    HANDLE replaced = nullptr;
    if (changed) {
        // Each worker holds a handle of its own: the follower's may go at once.
        replaced = kept.token;
        kept.token = token;
        token = nullptr;
        ++kept.logonNumber;
        if (loggedOn)
            CopySid(sizeof kept.sid, kept.sid, sid);
    }
    ReleaseSRWLockExclusive(&kept.lock);

    if (replaced)
        CloseHandle(replaced);
    if (token)
        CloseHandle(token); // the same logon: the kept token serves
    // The token first: the new logon's processes reach the channel only after this.
    if (changed)
        GrantChannelTo(loggedOn ? static_cast<PSID>(sid) : nullptr);
    ReleaseSRWLockExclusive(&lookLock);
}

bool StartSessionFollower()
{
    FollowSessionLogon();
    follower.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (follower.stop)
        // 256 KiB of stack: on Windows the session's token comes through an RPC to the session
        // manager, and the channel's lists through the security library, whose depth there is not
        // measured here. Deepest measured (stack_depth_test, a logoff and a logon followed):
        // 2,536 bytes on x86_64, 1,708 on i686.
        follower.thread = StartThreadWithStack("logon follower", FollowSession, nullptr, 256 << 10);
    return follower.thread != nullptr;
}

void StopSessionFollower()
{
    bool ended = true;
    if (follower.thread) {
        SetEvent(follower.stop);
        // A look is a few calls of the system's; the stop does not wait on a stuck one for ever,
        // and leaves the event to a thread that may still wait on it.
        ended = WaitForSingleObject(follower.thread, 2 * FollowIntervalMs) == WAIT_OBJECT_0;
        CloseHandle(follower.thread);
    }
    if (follower.stop && ended)
        CloseHandle(follower.stop);
    follower = Follower{};
    AcquireSRWLockExclusive(&kept.lock);
    HANDLE token = kept.token;
    kept.token = nullptr;
    kept.looked = false;
    ++kept.logonNumber;
    ReleaseSRWLockExclusive(&kept.lock);
    if (token)
        CloseHandle(token);
}

ActingAs ActAsSessionUser(SessionUser* user)
{
    AcquireSRWLockShared(&kept.lock);
    bool looked = kept.looked;
    ReleaseSRWLockShared(&kept.lock);
    if (!looked && !user->token)
        FollowSessionLogon(); // a thread acting as a user could not ask for the session's token

    AcquireSRWLockShared(&kept.lock);
    LONG logonNumber = kept.logonNumber;
    bool same = user->token && user->logonNumber == logonNumber;
    HANDLE token = nullptr;
    if (!same && kept.token)
        DuplicateHandle(GetCurrentProcess(), kept.token, GetCurrentProcess(), &token, 0, FALSE, DUPLICATE_SAME_ACCESS);
    ReleaseSRWLockShared(&kept.lock);
    if (same)
        return ActingAsUser;

    // The logon has changed since the thread took its token, or the thread acts as nobody yet.
    if (user->token && !StopActingAsSessionUser(user)) {
        if (token)
            CloseHandle(token);
        return ActingAsAnEarlierUser;
    }
    if (token && !SetThreadToken(nullptr, token)) {
        CloseHandle(token);
        token = nullptr;
    }
    if (!token)
        return ActingAsNobody;
    user->token = token;
    user->logonNumber = logonNumber;
    return ActingAsUser;
}

bool StopActingAsSessionUser(SessionUser* user)
{
    if (!revertThreadToken(nullptr, nullptr)) {
        RevertToSelf();
        return false;
    }
    if (user->token)
        CloseHandle(user->token);
    *user = SessionUser{};
    return true;
}
