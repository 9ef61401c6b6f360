#include "process_start.h"
#include "protocol.h"
#include "service_manager.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr char StatusLogPath[] = "C:\\korvel-status.log";

const Lines StartLines = {"Korvel service entry point", "Service starting...", "Creating events\n",
                          "Creating Mapped file\n", "Service started!",
                          "Mapped and shared file, event sync, server process\n", "Server Ready!",
                          WaitClientText};
const Lines StopLines = {"Service stopping...", "All Kernel objects closed!", "Service stopped!"};

int Occurrences(const Lines& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The service installed under the test prefix's service manager, removed again at the end.
struct InstalledService {
    ManagedService managed = {};
    SC_HANDLE service = nullptr;

    explicit InstalledService(const char* exe)
    {
        EXPECT_TRUE(InstallService(&managed, WindowsPath(exe).c_str())) << "CreateService: " << GetLastError();
        service = managed.service;
    }
    ~InstalledService() { RemoveService(&managed); }

    SERVICE_STATUS_PROCESS Query() { return QueryService(&managed); }
    bool WaitFor(DWORD state, DWORD timeoutMs = 10000) { return WaitForServiceState(&managed, state, timeoutMs); }

    // Starts the service and waits until it serves. Returns its process, or null.
    HANDLE Start()
    {
        if (!StartInstalledService(service)) {
            ADD_FAILURE() << "StartService: " << GetLastError();
            return nullptr;
        }
        EXPECT_TRUE(WaitFor(SERVICE_RUNNING)) << "state " << Query().dwCurrentState;
        // The log was emptied before the start: it is complete once it holds the start lines.
        EXPECT_TRUE(WaitForLogSize(LogBytes(StartLines)));
        return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, Query().dwProcessId);
    }

    // Sends stop; true when stopped was reported within the start wait hint of 30 s.
    bool Stop() { return StopAndWait(&managed, 30000); }
};

// Expects the service's process to end within timeoutMs, with exit code 0. One that has not is
// ended: it would hold the test's output open until CTest's limit, and the prefix's objects.
void ExpectExitedCleanly(HANDLE process, DWORD timeoutMs = 10000)
{
    ASSERT_NE(process, nullptr);
    bool ended = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the process did not end";
    if (!ended) {
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
    }
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
}

// The log after the start lines: what the run wrote from the first request on.
void ExpectOneStopSequence(const Lines& log)
{
    EXPECT_EQ(Occurrences(log, "Service stopping..."), 1);
    EXPECT_EQ(Occurrences(log, "Service stopped!"), 1);
    EXPECT_EQ(Occurrences(log, "Error starting server 0"), 0);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 3, log.end()), StopLines);
}

// Start lines plus these, as the log holds them once the service has written them all.
size_t LogBytesAfterStart(const Lines& more)
{
    return LogBytes(StartLines) + LogBytes(more);
}

// Waits until no process runs the program named file (as "korvel_service_probe.exe"): the
// stopped report comes before the service's last log line, so the log is whole only then.
bool WaitUntilNoProcessRuns(const char* file, DWORD timeoutMs = 10000)
{
    for (DWORD start = GetTickCount();; Sleep(5)) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        bool running = false;
        for (BOOL more = Process32First(snapshot, &entry); more && !running; more = Process32Next(snapshot, &entry))
            running = _stricmp(entry.szExeFile, file) == 0;
        CloseHandle(snapshot);
        if (!running)
            return true;
        if (GetTickCount() - start > timeoutMs)
            return false;
    }
}

Lines ReadStatusLog()
{
    std::ifstream in(StatusLogPath);
    Lines lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits until the probe has recorded at least count status reports.
bool WaitForStatusReports(size_t count, DWORD timeoutMs = 30000)
{
    for (DWORD start = GetTickCount(); ReadStatusLog().size() < count; Sleep(10)) {
        if (GetTickCount() - start > timeoutMs)
            return false;
    }
    return true;
}

} // namespace

TEST(Service, StartsServesAnswersInterrogateAndStops)
{
    std::string fixture = WriteFixture("service-one.txt", "one two three four");
    DeleteLog();
    InstalledService installed(KORVEL_SERVICE_EXE);
    HANDLE process = installed.Start();
    EXPECT_EQ(LogMessages(), StartLines);

    EXPECT_EQ(RunHelper("request 5000 " + fixture + " " + fixture), "3\n3\n");
    Lines served = RequestLines(fixture, CountedLine(fixture, "3"));
    Lines once = served;
    served.insert(served.end(), once.begin(), once.end());
    ASSERT_TRUE(WaitForLogSize(LogBytesAfterStart(served)));

    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(installed.service, SERVICE_CONTROL_INTERROGATE, &status));
    SERVICE_STATUS_PROCESS now = installed.Query();
    EXPECT_EQ(now.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(now.dwCheckPoint, 0u);
    EXPECT_EQ(now.dwWaitHint, 0u);
    EXPECT_EQ(now.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP});

    ASSERT_TRUE(installed.Stop());
    ExpectExitedCleanly(process);
    EXPECT_EQ(installed.Query().dwWin32ExitCode, 0u);
    Lines log = LogMessages();
    ExpectOneStopSequence(log);
    EXPECT_EQ(Lines(log.begin() + StartLines.size(), log.end() - StopLines.size()), served);
}

TEST(Service, ReportsEveryStateWithItsCheckpointHintAndControls)
{
    DeleteFileA(StatusLogPath);
    DeleteLog();
    InstalledService installed(KORVEL_PROBE_EXE);
    HANDLE process = installed.Start();
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(installed.service, SERVICE_CONTROL_INTERROGATE, &status));
    ASSERT_TRUE(ControlService(installed.service, 200, &status)) << "a user control re-reports too";
    ASSERT_TRUE(installed.Stop());
    ExpectExitedCleanly(process);
    // state, checkpoint, wait hint, controls accepted, exit code
    EXPECT_EQ(ReadStatusLog(), (Lines{"2 1 30000 0 0", "4 0 0 1 0", "4 0 0 1 0", "4 0 0 1 0",
                                      "3 2 0 1 0", "1 0 0 1 0"}));
}

namespace {

// The service's first line is in the log, which was emptied before its start: it ran.
bool ServiceLogged()
{
    return Occurrences(LogMessages(), StartLines[0]) > 0;
}

} // namespace

// A failed start is a failure for the service manager: it records the service's own error and
// runs its recovery. The code is the setup's result made positive.
TEST(Service, FailedChannelSetupStopsWithTheSetupsResultAsAServiceSpecificError)
{
    std::string sectionFile = WriteFixture("rival-section.bin", std::string(4096, 'r'));
    struct Rival {
        const char* name;
        int result;
    };
    for (Rival rival : {Rival{"mutex", -1}, Rival{"event", -2}, Rival{"section", -3}}) {
        HANDLE file = CreateFileA(sectionFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        HANDLE object = rival.result == -1 ? CreateMutexA(nullptr, FALSE, ClientSendEventName)
                        : rival.result == -2 ? CreateEventA(nullptr, FALSE, FALSE, ClientRegionName)
                        : CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, ClientRegionName);
        ASSERT_NE(object, nullptr) << rival.name;

        DeleteLog();
        DeleteFileA(StatusLogPath);
        DWORD serviceError = static_cast<DWORD>(-rival.result);
        {
            InstalledService installed(KORVEL_PROBE_EXE);
            ASSERT_TRUE(StartInstalledService(installed.service, ServiceLogged)) << rival.name << ": error " << GetLastError();
            // The service manager shows stopped before the start too: a start that Wine's manager
            // took late may be read before the service has reported anything. So its own stopped
            // report, which the probe records before it sends it, is waited for first.
            EXPECT_TRUE(WaitForStatusReports(3)) << rival.name;
            EXPECT_TRUE(installed.WaitFor(SERVICE_STOPPED)) << rival.name;
            SERVICE_STATUS_PROCESS stopped = installed.Query();
            EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << rival.name;
            EXPECT_EQ(stopped.dwServiceSpecificExitCode, serviceError) << rival.name;
            EXPECT_TRUE(WaitUntilNoProcessRuns("korvel_service_probe.exe")) << rival.name;
        }
        Lines log = LogMessages();
        std::string error = "Error init server " + std::to_string(rival.result);
        auto at = std::find(log.begin(), log.end(), error);
        ASSERT_NE(at, log.end()) << rival.name;
        EXPECT_EQ(Lines(at + 1, log.end()), StopLines) << rival.name;
        EXPECT_EQ(Occurrences(log, "Service started!"), 0) << rival.name;
        EXPECT_EQ(ReadStatusLog(),
                  (Lines{"2 1 30000 0 0", "3 2 0 1 0", "1 0 0 1 1066 " + std::to_string(serviceError)}))
            << rival.name;
        CloseHandle(object);
        CloseHandle(file);
    }
}

TEST(Service, StartedFromAConsoleLogsTheDispatcherErrorAndExitsZero)
{
    DeleteLog();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string commandLine = "\"" + WindowsPath(KORVEL_SERVICE_EXE) + "\"";
    BOOL started = StartProcessA(nullptr, &commandLine[0], FALSE, &startup, &process);
    DWORD error = GetLastError();
    ASSERT_TRUE(started) << "error " << error << StartFailureCause(error);
    CloseHandle(process.hThread);
    // Wine's dispatcher fails after 16 ms, or after a 10 s wait on the control pipe while another
    // service of the prefix runs: 60 s bounds a hang, and a loaded machine meets it.
    ExpectExitedCleanly(process.hProcess, 60000);
    EXPECT_EQ(LogMessages(), (Lines{"Korvel service entry point",
                                    "StartServiceCtrlDispatcher: Error 1063\n"}));
}

TEST(Service, StopsCleanlyWhileAReadNeverEndsAndAnswersThatRequestWhenStartedAgain)
{
    std::string fixture = WriteFixture("after-restart.txt", "a b c");
    // A Korvel client (the client library), and a client of the plain exchange, which prints "sent" first.
    for (const char* client : {"request 60000 ", "plain "}) {
        SCOPED_TRACE(client);
        std::string pipe = "\\\\.\\pipe\\korvel-test-silent";
        Helper writer("pipe " + pipe + " silent");
        ASSERT_EQ(writer.ReadLine(), "ready");
        DeleteLog();
        InstalledService installed(KORVEL_SERVICE_EXE);
        HANDLE process = installed.Start();
        Helper waiting(client + pipe);
        if (strcmp(client, "plain ") == 0) {
            ASSERT_EQ(waiting.ReadLine(), "sent");
        }
        ASSERT_TRUE(WaitForLogSize(LogBytesAfterStart({GetDataText, pipe})));

        ASSERT_TRUE(installed.Stop());
        ExpectExitedCleanly(process);
        ExpectOneStopSequence(LogMessages());

        // The client still waits for its reply, and so holds the objects: the service started
        // again opens them, with that request in the region and its signal given back by the stop.
        // It answers it (the pipe's one instance went with the stopped service, so the open fails
        // at once), and the next client is served.
        process = installed.Start();
        std::string reply;
        EXPECT_TRUE(waiting.ReadLineWithin(30000, &reply)) << "no reply came";
        EXPECT_EQ(reply, CantOpenText(pipe)) << "the waiting client gets its reply";
        EXPECT_EQ(RunHelper("request 5000 " + fixture), "2\n") << "the next client is served";
        ASSERT_TRUE(installed.Stop());
        ExpectExitedCleanly(process);
    }
}

// The stop lets the request in hand finish before it releases the channel: its client gets its
// reply, and the request's lines come before the stop's.
namespace {

// Starts the service, asks for path through the client library (which waits clientWaitMs), and
// stops the service as soon as the request is in hand. Returns what the client printed; the log
// holds one stop sequence at its end.
std::string StopWithRequestInHand(const std::string& path, const std::string& clientWaitMs)
{
    DeleteLog();
    InstalledService installed(KORVEL_SERVICE_EXE);
    HANDLE process = installed.Start();
    Helper client("request " + clientWaitMs + " " + path);
    EXPECT_TRUE(WaitForLogSize(LogBytesAfterStart({GetDataText, path})));
    EXPECT_TRUE(installed.Stop());
    ExpectExitedCleanly(process);
    ExpectOneStopSequence(LogMessages());
    return client.ReadLine();
}

} // namespace

TEST(Service, AnswersTheRequestInHandBeforeItStops)
{
    // The read of this pipe ends half a second after the request, when its writer closes it.
    std::string pipe = "\\\\.\\pipe\\korvel-test-slow";
    Helper writer("pipe " + pipe + " slow");
    ASSERT_EQ(writer.ReadLine(), "ready");
    EXPECT_EQ(StopWithRequestInHand(pipe, "30000"), "2") << "the client in hand gets its reply";
    Lines log = LogMessages();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(Lines(log.end() - 5, log.end() - 3), (Lines{CountedLine(pipe, "2"), SendReplyText}));
}

TEST(Service, StopsCleanlyWhileALongCountGoesOn)
{
    // 2 TiB of zeros, a minute's count at the least: the stop comes in the middle of it.
    std::string path = MakeSparseFixture("stop-during-2TiB.bin", TwoTiB);
    ASSERT_NE(path, "");
    std::string reply = StopWithRequestInHand(path, "8000");
    EXPECT_EQ(reply.rfind("client error", 0), 0u) << "no reply, never a count cut short: " << reply;
    DeleteFileA(path.c_str());
}

TEST(Service, StopsRightAsAClientSignalsAndStartsAgainManyTimes)
{
    std::string fixture = WriteFixture("cycle.txt", "a b c");
    InstalledService installed(KORVEL_SERVICE_EXE);
    // The client whose request raced the last stop. It may still wait for its reply, holding the
    // objects, when the service starts again: the next client is served all the same.
    std::unique_ptr<Helper> racer;
    auto expectRacerReplied = [&](int cycle) {
        std::string reply = racer->ReadLine();
        EXPECT_TRUE(reply == "2" || reply == "client error -3" || reply == "client error -5" ||
                    reply.rfind("not running", 0) == 0)
            << "cycle " << cycle << ": the whole reply or none: " << reply;
    };
    for (int cycle = 0; cycle < 50; ++cycle) {
        DeleteLog();
        HANDLE process = installed.Start();
        ASSERT_EQ(RunHelper("request 5000 " + fixture), "2\n") << "cycle " << cycle;
        if (racer)
            expectRacerReplied(cycle - 1);
        ASSERT_TRUE(WaitForLogSize(LogBytesAfterStart(RequestLines(fixture, CountedLine(fixture, "2")))));
        racer = std::make_unique<Helper>("request 3000 " + fixture);
        if (cycle % 2)
            Sleep(cycle % 7);
        ASSERT_TRUE(installed.Stop()) << "cycle " << cycle;
        ExpectExitedCleanly(process);
        ExpectOneStopSequence(LogMessages());
    }
    expectRacerReplied(49);
}
