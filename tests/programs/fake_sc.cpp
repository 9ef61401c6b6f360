// Stands in for sc.exe when found first on the PATH, to show the install scripts an sc whose
// stop or query fails. KORVEL_FAKE_SC_STOP says how a stop fails: "refuse" answers it with
// status 1 and sends nothing; "lose-reply" has the real sc stop the service and then answers with
// status 1, as Wine's sc does when the service's process ends before the stop's reply reaches it.
// KORVEL_FAKE_SC_QUERY says how a query fails, with status 1 and no output, as Wine's sc fails
// one that its service manager does not answer: "lose-all" fails every query; "lose-first:FILE"
// fails the one that makes FILE, and lets the later ones through. Every other command goes to
// the real sc as it came.
#include <windows.h>

#include <cstring>

namespace {

// The command line after the program's own name, quoted or not.
const char* Arguments(const char* line)
{
    if (*line == '"') {
        line = strchr(line + 1, '"');
        line = line ? line + 1 : "";
    } else {
        while (*line && *line != ' ' && *line != '\t')
            ++line;
    }
    while (*line == ' ' || *line == '\t')
        ++line;
    return line;
}

DWORD RunRealSc(const char* arguments)
{
    char command[2048];
    char system[MAX_PATH];
    GetSystemDirectoryA(system, MAX_PATH);
    wsprintfA(command, "\"%s\\sc.exe\" %s", system, arguments);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

} // namespace

// Whether this query is one that KORVEL_FAKE_SC_QUERY loses.
bool LosesQuery()
{
    char mode[MAX_PATH + 16] = "";
    GetEnvironmentVariableA("KORVEL_FAKE_SC_QUERY", mode, sizeof mode);
    if (strcmp(mode, "lose-all") == 0)
        return true;
    constexpr char loseFirst[] = "lose-first:";
    if (strncmp(mode, loseFirst, sizeof loseFirst - 1) != 0)
        return false;
    HANDLE mark = CreateFileA(mode + sizeof loseFirst - 1, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(mark);
    return true;
}

int main()
{
    const char* arguments = Arguments(GetCommandLineA());
    if (_strnicmp(arguments, "query ", 6) == 0)
        return LosesQuery() ? 1 : static_cast<int>(RunRealSc(arguments));
    char mode[32] = "";
    GetEnvironmentVariableA("KORVEL_FAKE_SC_STOP", mode, sizeof mode);
    if (_strnicmp(arguments, "stop ", 5) != 0 || !mode[0])
        return static_cast<int>(RunRealSc(arguments));
    if (strcmp(mode, "lose-reply") == 0)
        RunRealSc(arguments);
    return 1;
}
