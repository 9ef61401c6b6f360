/*
 * Gives the tests their access to the service's log, their fixture files and their child
 * processes. WaitForLogMessage reads the whole log again at each turn, through LogMessages and
 * ReadLog, while WaitForLogSize asks for the file's size alone. Helper keeps a child and its
 * output pipe open, so that a test can read line by line while the child runs; RunHelper and
 * RunProgram run a child to its end through ReadWhileRunning, which keeps emptying the pipes.
 */
#include "test_library.h"

#include "log.h"
#include "log_testing.h"
#include "process_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string ReadLog()
{
    // Under the writer's lock: an open of ours while a server thread of this process writes
    // would make its line drop.
    LockLogFile();
    std::ifstream in(LogFilePath, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    in.close();
    UnlockLogFile();
    return bytes.str();
}

void DeleteLog()
{
    LockLogFile();
    DeleteFileA(LogFilePath);
    UnlockLogFile();
    ASSERT_EQ(GetFileAttributesA(LogFilePath), INVALID_FILE_ATTRIBUTES) << "log still present";
}

std::vector<std::string> LogMessages()
{
    std::vector<std::string> messages;
    std::string log = ReadLog();
    size_t start = 0;
    // Lines are kept without their CR LF. "a\r\nb\r\n" gives "a" and "b" and leaves start at 6,
    // the log's size; a last line without its end is left out of the result and fails the check
    // below.
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
        messages.push_back(log.substr(start, end - start));
    EXPECT_EQ(start, log.size()) << "log does not end in CR LF";
    return messages;
}

std::string WriteFixture(const std::string& name, const std::string& content)
{
    CreateDirectoryA(FixtureDir, nullptr);
    std::string path = std::string(FixtureDir) + "\\" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    EXPECT_TRUE(out.good()) << path;
    return path;
}

std::string MakeSparseFixture(const std::string& name, long long size)
{
    CreateDirectoryA(FixtureDir, nullptr);
    std::string path = std::string(FixtureDir) + "\\" + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = size;
    // Moving the file pointer and setting the end there gives the file its size without any
    // content being written. The caller gets an empty path when one of the steps fails.
    bool made = file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return made ? path : "";
}

namespace {

std::string HelperPath()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, length);
    // The helper is expected beside the test program: "C:\t\suite.exe" gives
    // "C:\t\korvel_helper_process.exe". The + 1 keeps the backslash.
    return self.substr(0, self.find_last_of('\\') + 1) + "korvel_helper_process.exe";
}

// Works byte by byte, so a CR LF split between two reads still comes out as one LF.
void AppendWithoutCr(const char* bytes, DWORD count, std::string* text)
{
    for (DWORD i = 0; i < count; ++i) {
        if (bytes[i] != '\r')
            *text += bytes[i];
    }
}

// Takes what the pipe holds now, without waiting for more.
void Drain(HANDLE pipe, std::string* text)
{
    char chunk[512];
    DWORD available = 0, got = 0;
    // The peek comes first because ReadFile would wait on an empty pipe; the read then asks for no
    // more than is there.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(pipe, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) && got > 0)
        AppendWithoutCr(chunk, got, text);
}

// Reads the pipe to its end: once every writer has gone.
void ReadToEnd(HANDLE pipe, std::string* text)
{
    char chunk[512];
    DWORD got = 0;
    // The read fails once the last write handle is closed. This process must have closed its own
    // copy first, or the loop would never end.
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
        AppendWithoutCr(chunk, got, text);
}

// Reads the program's output pipes while it runs, so that it never waits to write, and ends it
// when it runs past timeoutMs, even with its pipes open. Returns true when it ended by itself.
bool ReadWhileRunning(HANDLE process, HANDLE out, std::string* outText, HANDLE err, std::string* errText,
                      DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    bool ended = false;
    while (!ended && GetTickCount() - start < timeoutMs) {
        Drain(out, outText);
        if (err)
            Drain(err, errText);
        ended = WaitForSingleObject(process, 10) == WAIT_OBJECT_0;
    }
    if (!ended) {
        // Termination is only begun by this call. The wait lets the process go, and its pipe
        // handles with it, before the reads to the end below. 99 becomes its exit code.
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
    }
    // What the program wrote between the last Drain and its end is still in the pipes.
    ReadToEnd(out, outText);
    if (err)
        ReadToEnd(err, errText);
    return ended;
}

} // namespace

namespace {

// This process's token with the Administrators group made deny-only, as a primary token.
HANDLE PlainUserToken()
{
    HANDLE own = nullptr, plain = nullptr;
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own));
    EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    SID_AND_ATTRIBUTES disabled = {administrators, 0};
    // A deny-only group still matches entries that refuse access but no longer grants any. The new
    // token belongs to the caller, which closes it.
    EXPECT_TRUE(CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &plain)) << GetLastError();
    CloseHandle(own);
    return plain;
}

} // namespace

Helper::Helper(const std::string& args, HelperRights rights, const std::string& exe)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&output, &writeEnd, &inherit, 0));
    // The pipe was made with both ends inheritable. The child needs the write end alone, so the
    // read end is taken out of inheritance before the start.
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + (exe.empty() ? HelperPath() : exe) + "\" " + args;
    PROCESS_INFORMATION started = {};
    HANDLE token = rights == HelperRights::PlainUser ? PlainUserToken() : nullptr;
    if (!StartProcessA(token, &commandLine[0], TRUE, &startup, &started)) {
        DWORD error = GetLastError();
        ADD_FAILURE() << commandLine << ": error " << error << StartFailureCause(error);
    }
    if (token)
        CloseHandle(token);
    // With this copy open, reads of output would not end when the helper does.
    CloseHandle(writeEnd);
    CloseHandle(started.hThread);
    process = started.hProcess;
}

Helper::~Helper()
{
    // A test may finish while its helper is still running or blocked; the helper does not outlive
    // the object.
    if (process && WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        TerminateProcess(process, 99);
    CloseHandle(process);
    CloseHandle(output);
}

std::string Helper::ReadLine()
{
    std::string line;
    char c;
    DWORD got = 0;
    // One byte at a time, so nothing after the LF is taken and the next call starts at the next
    // line. The end of the pipe also ends the loop, so an empty result may be an empty line or no
    // more output.
    while (ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        if (c != '\r')
            line += c;
    }
    return line;
}

// Peeks before each byte so that it can give up, which ReadLine cannot. The limit is checked when
// the pipe is empty. On false, line holds the part that came, and those bytes are gone from the
// pipe.
bool Helper::ReadLineWithin(DWORD timeoutMs, std::string* line)
{
    line->clear();
    for (DWORD start = GetTickCount();;) {
        DWORD available = 0;
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr))
            return false; // the program ended and its output is read to the end
        char c;
        DWORD got = 0;
        if (available == 0) {
            if (GetTickCount() - start >= timeoutMs)
                return false;
            Sleep(5);
        } else if (ReadFile(output, &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n')
                return true;
            if (c != '\r')
                *line += c;
        }
    }
}

GatedPipe::GatedPipe()
    : gate(CreateEventA(nullptr, TRUE, FALSE, "Local\\korvel-pipe-gate")), writer("pipe " + name + " gated")
{
    // CreateEventA opens an event that already exists under this name and leaves its state alone,
    // so a gate still set from before has to be closed here.
    ResetEvent(gate);
    EXPECT_EQ(writer.ReadLine(), "ready");
}

GatedPipe::~GatedPipe()
{
    // Lets the helper's server stop waiting even when the test never opened the gate. This body
    // runs before the members are destroyed, so writer is still there; its own destructor ends it
    // if it has not finished by then.
    SetEvent(gate);
    CloseHandle(gate);
}

bool Helper::Exited(DWORD timeoutMs, DWORD* exitCode)
{
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0)
        return false;
    // exitCode is written only when the process has ended, and may be null. A timeoutMs of 0 just
    // asks.
    if (exitCode)
        GetExitCodeProcess(process, exitCode);
    return true;
}

std::string RunHelper(const std::string& args, DWORD* exitCode, HelperRights rights)
{
    Helper helper(args, rights);
    // The helper prints in text mode; the tests compare lines ending in LF.
    std::string lines;
    if (!helper.process)
        return lines; // its failed start is reported
    // A helper that runs past 30 s is ended, which fails the test; the text it had written is
    // still returned, and its exit code reads 99.
    EXPECT_TRUE(ReadWhileRunning(helper.process, helper.output, &lines, nullptr, nullptr, 30000)) << args << " did not end";
    if (exitCode)
        GetExitCodeProcess(helper.process, exitCode);
    return lines;
}

bool WaitForLogMessage(const std::string& message, int count, DWORD timeoutMs)
{
    for (DWORD start = GetTickCount();; Sleep(5)) {
        int seen = 0;
        // Whole lines are compared, over the entire log, so count includes those from earlier
        // requests: a test that expects one more line per request passes 1, then 2, then 3. The
        // log is checked before the time, so even a timeout of 0 gets one look.
        for (const std::string& line : LogMessages())
            seen += line == message;
        if (seen >= count)
            return true;
        if (GetTickCount() - start > timeoutMs)
            return false;
    }
}

std::string CountedLine(const std::string& path, const std::string& spaces)
{
    return "(Server): file:" + path + ", spaces = " + spaces + "\n";
}

std::string CantOpenText(const std::string& path)
{
    return ErrorReplyStart + path + "!";
}

std::string CantReadLine(const std::string& path)
{
    return "(Server)Can't read " + path + "!";
}

std::vector<std::string> RequestLines(const std::string& path, const std::string& result)
{
    return {GetDataText, path, result, SendReplyText, WaitClientText};
}

std::string LogText(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& message : messages)
        text += message + "\r\n";
    return text;
}

size_t LogBytes(const std::vector<std::string>& messages)
{
    size_t bytes = 0;
    // The 2 is the CR LF that LogText adds to each message: "ab" and "c" make 4 + 3 = 7 bytes.
    for (const std::string& message : messages)
        bytes += message.size() + 2;
    return bytes;
}

bool WaitForLogSize(size_t bytes, DWORD timeoutMs)
{
    for (DWORD start = GetTickCount();; Sleep(2)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // Asks for the size without reading the log, so the log's lock is not taken. A larger file
        // also satisfies the wait.
        if (GetFileAttributesExA(LogFilePath, GetFileExInfoStandard, &data) && data.nFileSizeLow >= bytes)
            return true;
        if (GetTickCount() - start > timeoutMs)
            return false;
    }
}

// Takes an absolute Unix path: "/tmp/a" becomes "Z:\tmp\a", as Wine by default maps Z: to the root
// directory.
std::string WindowsPath(std::string path)
{
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return "Z:" + path;
}

std::wstring Wide(const std::string& utf8)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so this size plus the NUL is enough. The
    // returned length counts the NUL: a two-byte "é" gets room for 3 units, the call returns 2,
    // and 1 is kept. A failed conversion gives an empty string.
    std::wstring wide(utf8.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? length - 1 : 0);
    return wide;
}

ProgramRun RunProgram(const std::string& exe, const std::string& args, DWORD timeoutMs, const std::string& folder)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 1 << 16));
    EXPECT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 1 << 16));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + exe + "\" " + args;
    // The wide start keeps UTF-8 arguments and folder names whole whatever the code page. The
    // string must stay writable, as CreateProcessW may change its command line.
    std::wstring wideCommandLine = Wide(commandLine);
    std::wstring wideFolder = Wide(folder);
    PROCESS_INFORMATION process = {};
    ProgramRun run;
    bool started = StartProcessW(&wideCommandLine[0], TRUE, folder.empty() ? nullptr : wideFolder.c_str(), &startup,
                                 &process);
    // Read before anything else can change it; StartProcessW leaves the failed start's own error
    // there.
    DWORD error = GetLastError();
    EXPECT_TRUE(started) << commandLine << ": error " << error << StartFailureCause(error);
    // Closed whether or not the start succeeded, and before the reading: ReadWhileRunning ends
    // with reads to the pipes' end, which comes once no write handle is left.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (started) {
        if (!ReadWhileRunning(process.hProcess, outRead, &run.out, errRead, &run.err, timeoutMs))
            ADD_FAILURE() << commandLine << " did not end";
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
}
