// What a plain interactive user may and may not open.
#include "scenario_support.h"

#include "protocol.h"

#include <aclapi.h>

#include <cstdio>

// Gives the service's two events and its region to the Administrators, then starts this program
// again under a token stripped of that group and waits for it. The child runs AccessCheck, which
// tries a table of opens and returns how many came out wrong; that number travels back as the exit
// status and is added to the failures. The owner has to change before the child starts, or its
// answers would depend on who owned the objects.
void Access(Suite* suite, ScenarioFigures* f)
{
    f->name = "access of a plain interactive user";
    // Owned by the Administrators, so that the plain user is not the owner, whose implicit rights
    // would otherwise include changing the list.
    const char* events[] = {ClientSendEventName, ClientRecvEventName};
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof admins;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize);
    HANDLE objects[] = {OpenEventA(WRITE_OWNER, FALSE, events[0]), OpenEventA(WRITE_OWNER, FALSE, events[1]),
                        OpenFileMappingA(WRITE_OWNER, FALSE, ClientRegionName)};
    for (HANDLE object : objects) {
        if (!object || SetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, admins,
                                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            ++f->failures;
    }

    HANDLE token = nullptr, plain = nullptr;
    // The group becomes deny-only in the new token, so neither an entry that allows the
    // Administrators nor their ownership helps the child.
    SID_AND_ATTRIBUTES disable = {admins, 0};
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) ||
        !CreateRestrictedToken(token, 0, 1, &disable, 0, nullptr, 0, nullptr, &plain)) {
        ++f->failures;
        return;
    }
    HANDLE child = StartSelf(suite, "access-check", plain);
    // Stays 1 if the child cannot start or outlasts 30 seconds, so a check that never finished
    // still counts as a failure.
    DWORD wrong = 1;
    if (!child || WaitForSingleObject(child, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(child, &wrong))
        wrong = 1;
    f->requests = 1;
    f->failures += static_cast<long>(wrong);
    // The 10 is the length of the probes table in AccessCheck and must change with it.
    snprintf(f->note, sizeof f->note, "%lu of 10 access checks wrong", wrong);
    for (HANDLE object : objects)
        CloseHandle(object);
    CloseHandle(child);
    CloseHandle(plain);
    CloseHandle(token);
    if (!ServiceUp(suite))
        ++f->crashes;
}

// Run as a plain user: what the objects grant and refuse. Exits with the number of wrong answers.
int AccessCheck()
{
    struct Probe {
        bool event;
        const char* name;
        DWORD access;
        bool granted;
    };
    // An open succeeds only if every right asked for is granted, so single rights are probed
    // besides the full sets.
    const Probe probes[] = {
        {true, ClientSendEventName, ClientEventAccess, true},
        {true, ClientRecvEventName, ClientEventAccess, true},
        {false, ClientRegionName, ClientRegionAccess, true},
        {true, ClientSendEventName, EVENT_ALL_ACCESS, false},
        {true, ClientSendEventName, WRITE_DAC, false},
        {true, ClientRecvEventName, WRITE_OWNER, false},
        {true, ClientRecvEventName, EventQueryState, false},
        {false, ClientRegionName, SECTION_ALL_ACCESS, false},
        {false, ClientRegionName, WRITE_DAC, false},
        {false, ClientRegionName, SECTION_EXTEND_SIZE, false},
    };
    int wrong = 0;
    for (const Probe& probe : probes) {
        HANDLE handle = probe.event ? OpenEventA(probe.access, FALSE, probe.name)
                                    : OpenFileMappingA(probe.access, FALSE, probe.name);
        // Any failed open counts as refused: with all three objects absent, the three grants are
        // wrong and the result is 3.
        if ((handle != nullptr) != probe.granted) {
            ++wrong;
            fprintf(stderr, "access-check: %s with 0x%lx %s\n", probe.name, probe.access,
                    handle ? "granted" : "refused");
        }
        if (handle)
            CloseHandle(handle);
    }
    return wrong;
}
