#pragma once

// What the tests share in their own process: the log, fixtures, and the helper process and other
// programs they run.

#include <windows.h>

#include <string>
#include <vector>

// Folder of the fixture files inside the test prefix.
constexpr char FixtureDir[] = "C:\\korvel-tests";

// The whole log file, or "" when there is none.
std::string ReadLog();
void DeleteLog();

// The log split at CR LF into messages, as the writer got them.
std::vector<std::string> LogMessages();

// Writes a fixture file under FixtureDir and returns its full path.
std::string WriteFixture(const std::string& name, const std::string& content);

// A sparse fixture file of size bytes, all zeros, made in an instant; its full path, or "" when
// it could not be made. The service reads 2 TiB of it for about a minute.
std::string MakeSparseFixture(const std::string& name, long long size);
constexpr long long TwoTiB = 2LL << 40;

// A running helper program whose standard output is read through a pipe. The helper is ended
// when the object goes, so a failed assertion never leaves it running.
// A PlainUser helper runs with the Administrators group made deny-only, as a user of the session
// who is no administrator: under Wine every process is one otherwise, and the Administrators'
// entry of a list would grant it everything.
enum class HelperRights { Own, PlainUser };
struct Helper {
    HANDLE process = nullptr;
    HANDLE output = nullptr;
    // exe: another program to run the same way, such as KorvelCount.
    explicit Helper(const std::string& args, HelperRights rights = HelperRights::Own, const std::string& exe = "");
    ~Helper();
    std::string ReadLine();              // one line, without its CR LF
    // One line within timeoutMs; false when none ended in that time (what came is in *line).
    bool ReadLineWithin(DWORD timeoutMs, std::string* line);
    bool Exited(DWORD timeoutMs, DWORD* exitCode = nullptr);
};

// A pipe whose read goes on, an "x" every half second, until the test opens its gate; then it sends
// seven spaces and ends (pipe_servers' "gated"). A reply of "7" for any other request, or a log line
// serving "7" as a path, is that request's late reply.
struct GatedPipe {
    std::string name = "\\\\.\\pipe\\korvel-test-gated";
    HANDLE gate;
    Helper writer;
    GatedPipe();
    void Open() { SetEvent(gate); }
    ~GatedPipe();
};

// Runs the helper to its end and returns what it printed; *exitCode receives its exit code.
std::string RunHelper(const std::string& args, DWORD* exitCode = nullptr, HelperRights rights = HelperRights::Own);

// Waits until the log holds message at least count times.
bool WaitForLogMessage(const std::string& message, int count = 1, DWORD timeoutMs = 5000);

// The service's texts as the tests expect them, written out here and nowhere else: never taken
// from the code under test.
constexpr char WaitClientText[] = "WaitClient...";
constexpr char GetDataText[] = "Get data!";
constexpr char SendReplyText[] = "Send responce!";
constexpr char ErrorReplyStart[] = "(Server)Can't open ";
// A request's result lines: counted (the log line), not opened (the reply, and the log line of a
// plain failed open), not read (the log line).
std::string CountedLine(const std::string& path, const std::string& spaces);
std::string CantOpenText(const std::string& path);
std::string CantReadLine(const std::string& path);

// The log lines of one request for path with the given result line.
std::vector<std::string> RequestLines(const std::string& path, const std::string& result);

// The bytes of a log holding these messages.
std::string LogText(const std::vector<std::string>& messages);

// The size of a log holding these messages.
size_t LogBytes(const std::vector<std::string>& messages);

// Waits until the log file is at least bytes long. It looks at the file's size without opening it:
// any open by this process would make a line of the service's process drop.
bool WaitForLogSize(size_t bytes, DWORD timeoutMs = 10000);

// A Linux path of the build as Wine sees it, on drive Z:.
std::string WindowsPath(std::string path);

// UTF-8 text as UTF-16, for the wide calls.
std::wstring Wide(const std::string& utf8);

// What a program printed and its exit code.
struct ProgramRun {
    DWORD exitCode = 0;
    std::string out; // standard output, CR LF read as LF
    std::string err; // standard error, likewise
};

// Runs the program with the given arguments to its end (at most timeoutMs), in folder when one is
// given. The program, arguments and folder are UTF-8, so they may name any file.
ProgramRun RunProgram(const std::string& exe, const std::string& args, DWORD timeoutMs = 30000,
                      const std::string& folder = "");
