#include "service_manager.h"

#include "client_channel.h"
#include "process_start.h"

namespace {

constexpr char ServiceName[] = "Korvel service";

SERVICE_STATUS_PROCESS Query(SC_HANDLE service)
{
    // Starts zeroed: if a query fails without filling it, the state reads 0, which is none of the
    // SERVICE_ states, and WaitForState polls on to its limit.
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return status;
}

bool WaitForState(SC_HANDLE service, DWORD state, DWORD timeoutMs)
{
    // The state is tested before the time, so a service already in it passes even with a limit of
    // 0. The unsigned subtraction stays right when GetTickCount wraps.
    for (DWORD start = GetTickCount(); Query(service).dwCurrentState != state; Sleep(2)) {
        if (GetTickCount() - start > timeoutMs)
            return false;
    }
    return true;
}

} // namespace

bool InstallService(ManagedService* managed, const char* exe)
{
    managed->manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!managed->manager)
        return false;
    // A leftover service of this name would make CreateServiceA fail. It is stopped and its handle
    // closed because the manager keeps a deleted service until it has stopped and no handle to it
    // is open.
    if (SC_HANDLE stale = OpenServiceA(managed->manager, ServiceName, SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status;
        ControlService(stale, SERVICE_CONTROL_STOP, &status);
        WaitForState(stale, SERVICE_STOPPED, 10000);
        DeleteService(stale);
        CloseServiceHandle(stale);
    }
    // MAX_PATH already counts the NUL, so the two extra bytes are for the quotes, which keep a
    // path with spaces in one piece.
    char binary[MAX_PATH + 2];
    wsprintfA(binary, "\"%s\"", exe);
    managed->service = CreateServiceA(managed->manager, ServiceName, ServiceName, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
    return managed->service != nullptr;
}

void RemoveService(ManagedService* managed)
{
    if (CurrentState(managed) != SERVICE_STOPPED)
        StopAndWait(managed, 10000);
    DeleteService(managed->service);
    CloseServiceHandle(managed->service);
    CloseServiceHandle(managed->manager);
}

bool OpenInstalledService(ManagedService* managed)
{
    managed->manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    managed->service = managed->manager ? OpenServiceA(managed->manager, ServiceName, SERVICE_QUERY_STATUS)
                                        : nullptr;
    return managed->service != nullptr;
}

void CloseService(ManagedService* managed)
{
    CloseServiceHandle(managed->service);
    CloseServiceHandle(managed->manager);
}

BOOL StartInstalledService(SC_HANDLE service, bool (*ranAnyway)())
{
    // Wine's service manager now and then refuses a start at once (1053, or 193 from the process's
    // start) while a process of a service of the same name is still ending, on a loaded machine.
    // A start that Windows would refuse fails every try; each refusal here comes at once. A
    // service that stops at once may also get 1053 after it ran: the manager's read of the
    // start's reply fails once the process has ended. ranAnyway, once it has stopped, tells. The
    // manager's own start of the process may fail as any start does (process_start.h).
    for (int tries = 1;; ++tries) {
        if (StartServiceA(service, 0, nullptr))
            return TRUE;
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_REQUEST_TIMEOUT && ranAnyway && WaitForState(service, SERVICE_STOPPED, 10000) &&
            ranAnyway())
            return TRUE;
        if ((error != ERROR_SERVICE_REQUEST_TIMEOUT && error != ERROR_BAD_EXE_FORMAT && !IsPlatformStartError(error)) ||
            tries == 3) {
            SetLastError(error);
            return FALSE;
        }
        Sleep(1000);
    }
}

HANDLE StartAndWait(ManagedService* managed)
{
    if (!StartInstalledService(managed->service) ||
        !WaitForState(managed->service, SERVICE_RUNNING, 10000))
        return nullptr;
    // Serving once a client's open of the objects succeeds.
    for (int tries = 0; tries < 500; ++tries, Sleep(10)) {
        ClientChannel client;
        DWORD error = 0;
        if (OpenClientChannel(&client, &error) == ClientOk) {
            CloseClientChannel(&client);
            break;
        }
    }
    // The process id is valid only while the service runs, hence after the wait. The caller owns
    // the handle; StopAndExitCleanly closes it.
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                       Query(managed->service).dwProcessId);
}

bool StopAndWait(ManagedService* managed, DWORD timeoutMs)
{
    SERVICE_STATUS status;
    ControlService(managed->service, SERVICE_CONTROL_STOP, &status);
    return WaitForState(managed->service, SERVICE_STOPPED, timeoutMs);
}

bool StopAndExitCleanly(ManagedService* managed, HANDLE process)
{
    // The stopped report can come before the process has ended, so its end is waited for
    // separately. The handle, opened before the stop, keeps the exit code readable afterwards.
    bool stopped = StopAndWait(managed);
    DWORD exitCode = 1;
    bool exited = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &exitCode);
    CloseHandle(process);
    return stopped && exited && exitCode == 0;
}

DWORD CurrentState(ManagedService* managed)
{
    return Query(managed->service).dwCurrentState;
}

SERVICE_STATUS_PROCESS QueryService(ManagedService* managed)
{
    return Query(managed->service);
}

bool WaitForServiceState(ManagedService* managed, DWORD state, DWORD timeoutMs)
{
    return WaitForState(managed->service, state, timeoutMs);
}
