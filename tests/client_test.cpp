#include "channel_testing.h"
#include "protocol.h"
#include "running_server.h"
#include "test_library.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

ProgramRun RunKorvelCount(const std::string& args, const std::string& folder = "", DWORD timeoutMs = 30000)
{
    return RunProgram(WindowsPath(KORVEL_COUNT_EXE), args, timeoutMs, folder);
}

// The lines of text, sorted: the order in which a folder lists its files is the file system's.
std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string VersionString(const std::string& exe, const char* name)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(exe.c_str(), &ignored);
    std::vector<char> info(size);
    char* value = nullptr;
    UINT length = 0;
    std::string key = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (size == 0 || !GetFileVersionInfoA(exe.c_str(), 0, size, info.data()) ||
        !VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        return "";
    return std::string(value);
}

bool LogHas(const std::string& message)
{
    for (const std::string& line : LogMessages()) {
        if (line == message)
            return true;
    }
    return false;
}

} // namespace

TEST(KorvelCount, PrintsOneLinePerFileAndExitsOneWhenAFileDoesNotOpen)
{
    std::string three = WriteFixture("count-three.txt", "a b c d");
    std::string none = WriteFixture("count-none.txt", "abcd");
    std::string missing = std::string(FixtureDir) + "\\count-missing.txt";
    RunningServer server;

    ProgramRun all = RunKorvelCount(three + " " + none);
    EXPECT_EQ(all.exitCode, 0u);
    EXPECT_EQ(all.out, three + ": 3\n" + none + ": 0\n");
    EXPECT_EQ(all.err, "");

    ProgramRun some = RunKorvelCount(three + " " + missing + " " + none);
    EXPECT_EQ(some.exitCode, 1u);
    EXPECT_EQ(some.out, three + ": 3\n" + missing + ": " + CantOpenText(missing) + "\n" + none + ": 0\n");
}

TEST(KorvelCount, RefusesAPathTooLongBeforeSendingIt)
{
    std::string path = std::string(FixtureDir) + "\\" + std::string(80, 'p');
    RunningServer server;
    ProgramRun run = RunKorvelCount(path);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("at most 79"), std::string::npos) << run.err;
    EXPECT_FALSE(LogHas(GetDataText)) << "nothing may reach the service";
}

TEST(KorvelCount, SaysAtOnceWhenTheServiceIsNotRunning)
{
    DWORD start = GetTickCount();
    ProgramRun run = RunKorvelCount("C:\\any.txt");
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_NE(run.err.find("not running"), std::string::npos) << run.err;
}

namespace {

// A name of the service's own taken first by an account of the session, which may hold or signal
// it as it likes: Wine's own user here, as the owner. make creates the object with the attributes.
template <class Make>
HANDLE MakeAsAUser(Make make)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:S-1-5-21-0-0-0-1000D:(A;;0x1f001f;;;WD)",
                                                              SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES owned = {sizeof owned, descriptor, FALSE};
    HANDLE object = make(&owned);
    LocalFree(descriptor);
    return object;
}

HANDLE MakeAUsersTurnMutex()
{
    return MakeAsAUser([](SECURITY_ATTRIBUTES* owned) { return CreateMutexA(owned, FALSE, ClientTurnMutexName); });
}

HANDLE MakeAnEventOfTheTurnsName()
{
    return CreateEventA(nullptr, FALSE, FALSE, ClientTurnMutexName);
}

HANDLE MakeAUsersKorvelRequestEvent()
{
    return MakeAsAUser(
        [](SECURITY_ATTRIBUTES* owned) { return CreateEventA(owned, FALSE, FALSE, ClientKorvelRequestEventName); });
}

HANDLE MakeAUsersKorvelRegion()
{
    return MakeAsAUser([](SECURITY_ATTRIBUTES* owned) {
        return CreateFileMappingA(INVALID_HANDLE_VALUE, owned, PAGE_READWRITE, 0, KorvelRegionSize, ClientKorvelRegionName);
    });
}

} // namespace

TEST(KorvelCount, RefusesAnObjectOfItsExchangeThatTheServiceDidNotMake)
{
    struct Case {
        const char* what;
        HANDLE (*squat)();
        const char* serviceLog; // InitServer's last line
        const char* said;
    };
    const Case cases[] = {
        {"a user's mutex", MakeAUsersTurnMutex, "Creating Mapped file\n", "was not made by the Korvel service (error 0)"},
        {"an event", MakeAnEventOfTheTurnsName, "CreateMutex: Error 6\n", "was not made by the Korvel service (error 6)"},
        {"a user's request event", MakeAUsersKorvelRequestEvent, "Creating Mapped file\n",
         "was not made by the Korvel service (error 0)"},
        {"a user's region", MakeAUsersKorvelRegion, "Creating Mapped file\n",
         "was not made by the Korvel service (error 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE squatter = c.squat();
        ASSERT_NE(squatter, nullptr);
        DeleteLog();
        ASSERT_EQ(InitServer(), 0);
        EXPECT_EQ(LogMessages().back(), c.serviceLog);
        ProgramRun run = RunKorvelCount("C:\\any.txt");
        EXPECT_EQ(run.exitCode, 6u);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(!channel.korvelView || channel.korvelView->requestNumber == 0) << "nothing was sent";
        CloseKernelObjects();
        CloseHandle(squatter);
    }
}

TEST(KorvelCount, TakesItsRequestBackWhenNothingTakesItInTime)
{
    // The objects exist, but nothing serves them.
    DeleteLog();
    ASSERT_EQ(InitServer(), 0);
    ProgramRun run = RunKorvelCount("--timeout 300 C:\\any.txt C:\\other.txt");
    EXPECT_EQ(run.exitCode, 5u);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("did not take this one within 300 ms; it was taken back unserved"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("other.txt"), std::string::npos) << "it stops at the first silence";
    EXPECT_EQ(WaitForSingleObject(channel.korvelRequestEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "its signal was taken back";
    CloseKernelObjects();
}

TEST(KorvelCount, ExplainsItsUsage)
{
    struct Case {
        const char* args;
        DWORD exitCode;
        const char* text; // in standard output for --help, else in standard error
    };
    // No service runs here: help is answered all the same, in each form Windows users type, and
    // wherever it stands before "--".
    for (const Case& c : {Case{"--help", 0, "Exit status:"}, Case{"/?", 0, "Exit status:"},
                          Case{"-?", 0, "Exit status:"}, Case{"-h", 0, "Exit status:"},
                          Case{"-H", 0, "Exit status:"}, Case{"C:\\x.txt /?", 0, "Exit status:"},
                          Case{"/S /?", 0, "/s            each FILE"}, Case{"", 2, "no file named"},
                          Case{"/s", 2, "no file named"}, Case{"--verbose x", 2, "bad option '--verbose'"},
                          Case{"--timeout soon x", 2, "bad option '--timeout'"},
                          Case{"--timeout", 2, "bad option '--timeout'"}, Case{"-- /?", 3, "not running"}}) {
        ProgramRun run = RunKorvelCount(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args;
        const std::string& text = c.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.args << ": " << text;
    }
}

TEST(KorvelCount, TakesEveryWordButItsOptionsAsAFile)
{
    // "/korvel-tests/..." is a path (on Windows of the current drive; Wine takes it from the Linux
    // root), and after "--", "-h" is a file's name and "/s" a path too.
    std::string folder = std::string(FixtureDir) + "\\words";
    CreateDirectoryA(FixtureDir, nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    WriteFixture("words\\-h", "a b");
    WriteFixture("words\\plain.txt", "a b c");
    RunningServer server;
    ProgramRun run = RunKorvelCount("/korvel-tests/words/plain.txt -- -h /s", folder);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    std::vector<std::string> lines = SortedLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(lines[0], "-h: 1");
    EXPECT_EQ(lines[1].rfind("/korvel-tests/words/plain.txt: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(std::string("/s: ") + ErrorReplyStart, 0), 0u) << lines[2];
}

// What KorvelCount /s prints for C:\korvel-tree (see tests/scripts/linux_fixtures.sh): the files of each
// folder by name, before the folders below it, by name whatever their case; sub1\loop, a link
// back up the tree, is not followed.
// A name outside the code page goes by its short form, and is shown as found.
constexpr char TreeTexts[] = "C:\\korvel-tree\\a.txt: 1\n"
                             "C:\\korvel-tree\\Sub0\\e.txt: 5\n"
                             "C:\\korvel-tree\\sub1\\c.txt: 3\n"
                             "C:\\korvel-tree\\sub1\\\u65e5\u672c\u8a9e.txt: 6\n"
                             "C:\\korvel-tree\\sub1\\deeper\\d.txt: 4\n";

TEST(KorvelCount, CountsTheFilesOfEveryFolderBelowWithSlashS)
{
    RunningServer server;
    for (const char* args : {"/s C:\\korvel-tree\\*.txt", "C:\\korvel-tree\\*.txt /S"}) {
        ProgramRun run = RunKorvelCount(args);
        EXPECT_EQ(run.exitCode, 0u) << args << ": " << run.err;
        EXPECT_EQ(run.out, TreeTexts) << args;
    }
    // A folder stands for all of its files; a relative pattern is shown relative.
    ProgramRun folder = RunKorvelCount("/s C:\\korvel-tree\\sub1");
    EXPECT_EQ(folder.out, "C:\\korvel-tree\\sub1\\c.txt: 3\nC:\\korvel-tree\\sub1\\\u65e5\u672c\u8a9e.txt: 6\n"
                          "C:\\korvel-tree\\sub1\\deeper\\d.txt: 4\n")
        << folder.err;
    ProgramRun relative = RunKorvelCount("/s *.log", "C:\\korvel-tree");
    EXPECT_EQ(relative.out, "b.log: 2\n") << relative.err;
    ProgramRun none = RunKorvelCount("/s C:\\korvel-tree\\*.none");
    EXPECT_EQ(none.exitCode, 1u);
    EXPECT_NE(none.err.find("no file matches"), std::string::npos) << none.err;
}

TEST(KorvelCount, SaysAFolderItCannotReadAndCountsTheRest)
{
    // A build of KorvelCount for which a folder named "locked" cannot be listed: Wine, run as root,
    // lists every folder.
    std::string tree = std::string(FixtureDir) + "\\locked-tree";
    CreateDirectoryA(FixtureDir, nullptr);
    for (const char* folder : {"", "\\locked", "\\z"})
        CreateDirectoryA((tree + folder).c_str(), nullptr);
    WriteFixture("locked-tree\\a.txt", "a b");
    WriteFixture("locked-tree\\locked\\hidden.txt", "a b c");
    WriteFixture("locked-tree\\z\\after.txt", "a b c d");
    RunningServer server;
    ProgramRun run = RunProgram(WindowsPath(KORVEL_COUNT_FOLDER_KINDS_EXE), "/s " + tree + "\\*.txt");
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_EQ(run.out, tree + "\\a.txt: 1\n" + tree + "\\z\\after.txt: 3\n") << "the rest is counted";
    EXPECT_EQ(run.err, "KorvelCount: " + tree + "\\locked: the folder cannot be read (error 5)\n");
}

TEST(KorvelCount, WalksPlaceholderFoldersButNoLinks)
{
    // A build of KorvelCount that sees what Wine cannot make (tests/programs/folder_kinds_host.cpp): a
    // placeholder (a reparse point that is no link), a junction, and a folder listed as plain but
    // a link by the handle it is opened through.
    std::string tree = std::string(FixtureDir) + "\\kinds-tree";
    CreateDirectoryA(FixtureDir, nullptr);
    for (const char* folder : {"", "\\junction", "\\placeholder", "\\plain", "\\swapped"}) {
        CreateDirectoryA((tree + folder).c_str(), nullptr);
        WriteFixture(std::string("kinds-tree") + folder + "\\f.txt", "a b");
    }
    RunningServer server;
    ProgramRun run = RunProgram(WindowsPath(KORVEL_COUNT_FOLDER_KINDS_EXE), "/s " + tree);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, tree + "\\f.txt: 1\n" + tree + "\\placeholder\\f.txt: 1\n" + tree + "\\plain\\f.txt: 1\n");
    EXPECT_EQ(run.err, "");
}

TEST(KorvelCount, CountsEachFileItListsAsItselfNeverAsAnother)
{
    // C:\korvel-names (tests/scripts/linux_fixtures.sh): each file holds its own number of spaces, and
    // Windows' reading of a typed path would turn "a.txt " into a.txt, "b.txt." into b.txt, and
    // nul and com1.log into devices.
    const std::string names = "C:\\korvel-names\\";
    const std::string own = names + "a.txt: 2\n" + names + "a.txt : 7\n" + names + "b.txt.: 4\n" + names + "com1.log: 5\n" +
                            names + "nul: 3\n";
    RunningServer server;
    ProgramRun matched = RunKorvelCount(names + "*");
    EXPECT_EQ(matched.exitCode, 0u) << matched.err;
    EXPECT_EQ(matched.out, own);

    // Below, one whose every exact form is too long for a request: said so, never counted as
    // another file.
    ProgramRun walked = RunKorvelCount("/s " + names);
    EXPECT_EQ(walked.exitCode, 1u) << walked.err;
    EXPECT_EQ(walked.out, own);
    std::string deep = names + "deep\\folder-number-1\\folder-number-2\\folder-number-3\\folder-number-4\\"
                               "folder-number-5\\folder-number-6\\x.txt ";
    EXPECT_EQ(walked.err.rfind("KorvelCount: " + deep + ": its full path, " + deep + ", has 123 characters", 0), 0u)
        << walked.err;

    // A path the user typed keeps Windows' meaning of it, as type and more give it.
    ProgramRun typed = RunKorvelCount("\"" + names + "a.txt \"");
    EXPECT_EQ(typed.out, names + "a.txt : 2\n") << typed.err;
}

TEST(KorvelCount, WritesOneJsonRecordPerFileForScripts)
{
    RunningServer server;
    std::string missing = std::string(FixtureDir) + "\\json-missing.txt";
    ProgramRun run = RunKorvelCount("--json C:\\korvel-tree\\sub1\\* C:\\korvel-names\\a.txt* " + missing);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    nlohmann::json records = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(records.is_array()) << run.out;
    // Each record on a line of its own, and the array's brackets on lines of theirs.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<std::ptrdiff_t>(records.size()) + 2) << run.out;
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"path": "C:\\korvel-tree\\sub1\\c.txt", "fullPath": "C:\\korvel-tree\\sub1\\c.txt", "count": 3, "result": 0},
        {"path": "C:\\korvel-tree\\sub1\\\u65e5\u672c\u8a9e.txt", "fullPath": "C:\\korvel-tree\\sub1\\\u65e5\u672c\u8a9e.txt",
         "count": 6, "result": 0},
        {"path": "C:\\korvel-names\\a.txt", "fullPath": "C:\\korvel-names\\a.txt", "count": 2, "result": 0},
        {"path": "C:\\korvel-names\\a.txt ", "fullPath": "C:\\korvel-names\\a.txt ", "count": 7, "result": 0},
        {"path": "C:\\korvel-tests\\json-missing.txt", "fullPath": "C:\\korvel-tests\\json-missing.txt",
         "error": "(Server)Can't open C:\\korvel-tests\\json-missing.txt!", "result": 1}
    ])");
    EXPECT_EQ(records, expected) << run.out;

    // /json is the same option; with no service the array is empty.
    server.Stop();
    ProgramRun stopped = RunKorvelCount("/json " + missing);
    EXPECT_EQ(stopped.exitCode, 3u);
    EXPECT_EQ(nlohmann::json::parse(stopped.out, nullptr, false), nlohmann::json::array()) << stopped.out;
}

TEST(KorvelCount, ClientsStartedTogetherGetTheirOwnReplies)
{
    // File i holds i spaces: a reply meant for another client's file shows as a wrong count.
    std::string args[2];
    std::string expected[2];
    for (int i = 1; i <= 60; ++i) {
        std::string path = WriteFixture("turn-" + std::to_string(i) + ".txt", std::string(i, ' '));
        args[i % 2] += path + " ";
        expected[i % 2] += path + ": " + std::to_string(i) + "\n";
    }
    RunningServer server;
    ProgramRun runs[2];
    std::thread first([&] { runs[0] = RunKorvelCount(args[0]); });
    std::thread second([&] { runs[1] = RunKorvelCount(args[1]); });
    first.join();
    second.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(runs[k].exitCode, 0u) << runs[k].err;
        EXPECT_EQ(runs[k].out, expected[k]);
    }
}

namespace {

// Whether a client has sent its request for path (in this process's server's Korvel region,
// numbered) while the service is still held by an earlier one. Waits for it at most timeoutMs.
bool AClientWaitsBehindAnEarlierRequest(const std::string& path, DWORD timeoutMs)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < timeoutMs; Sleep(5)) {
        const KorvelRegion* region = channel.korvelView;
        if (region && InterlockedCompareExchange(const_cast<volatile LONG*>(&region->requestNumber), 0, 0) > 0 &&
            std::string(region->request, strnlen(region->request, sizeof region->request)) == path)
            return true;
    }
    return false;
}

// KorvelCount asked for path while the gated pipe's request is in hand: the gate is opened once its
// request waits numbered behind that one (*waited), or after 20 s. What it printed.
ProgramRun CountBehindTheGate(GatedPipe* pipe, const std::string& path, bool* waited)
{
    ProgramRun run;
    std::thread asking([&] { run = RunKorvelCount("--timeout 25000 " + path); });
    *waited = AClientWaitsBehindAnEarlierRequest(path, 20000);
    pipe->Open();
    asking.join();
    return run;
}

// Nothing in the log shows a reply served as a request: every request served is one of these.
void ExpectServedOnly(const Lines& paths)
{
    Lines log = LogMessages();
    for (size_t i = 0; i + 1 < log.size(); ++i) {
        if (log[i] == GetDataText) {
            EXPECT_NE(std::find(paths.begin(), paths.end(), log[i + 1]), paths.end()) << "served: " << log[i + 1];
        }
    }
}

} // namespace

TEST(KorvelCount, AClientThatGaveUpNeverPassesItsLateReplyToTheNext)
{
    // The first client stops waiting after 3 s and exits while its pipe is still read (its limit
    // only has to be longer than the service takes to take the request: exit status 4). The next
    // client sends its own request behind it; then the gate opens, and the late reply ("7") comes
    // first: it must not pass for the next client's own.
    GatedPipe pipe;
    std::string five = WriteFixture("count-five.txt", "a b c d e f");
    RunningServer server;

    ProgramRun impatient = RunKorvelCount("--timeout 3000 " + pipe.name);
    EXPECT_EQ(impatient.exitCode, 4u) << impatient.err;
    bool waited = false;
    ProgramRun next = CountBehindTheGate(&pipe, five, &waited);
    EXPECT_TRUE(waited) << "the next client never sent its request behind the first";
    EXPECT_EQ(next.exitCode, 0u) << next.err;
    EXPECT_EQ(next.out, five + ": 5\n");
    ExpectServedOnly({pipe.name, five});
}

TEST(KorvelCount, TakesItsRequestBackWhenTheServiceDoesNotTakeItInTime)
{
    GatedPipe pipe;
    std::string five = WriteFixture("count-five.txt", "a b c d e f");
    RunningServer server;

    ProgramRun impatient = RunKorvelCount("--timeout 3000 " + pipe.name);
    EXPECT_EQ(impatient.exitCode, 4u) << impatient.err;
    // The pipe is read until its gate opens: the next client's request waits behind it, and is
    // taken back unserved when its limit passes, rather than be counted for nobody.
    ProgramRun next = RunKorvelCount("--timeout 1000 " + five);
    EXPECT_EQ(next.exitCode, 5u) << next.out << next.err;
    EXPECT_EQ(next.out, "");
    EXPECT_NE(next.err.find("still busy with an earlier request"), std::string::npos) << next.err;
    pipe.Open();
    EXPECT_EQ(RunKorvelCount("--timeout 25000 " + five).out, five + ": 5\n");
    ExpectServedOnly({pipe.name, five});
}

TEST(KorvelCount, ARequestItsClientGaveUpOnEndsAndTheNextClientIsServed)
{
    std::string huge = MakeSparseFixture("given-up-2TiB.bin", TwoTiB);
    ASSERT_NE(huge, "");
    std::string five = WriteFixture("after-given-up.txt", "a b c d e f");
    RunningServer server;
    ProgramRun gaveUp = RunKorvelCount("--timeout 3000 " + huge);
    EXPECT_EQ(gaveUp.exitCode, 4u) << gaveUp.err;
    ProgramRun next = RunKorvelCount("--timeout 8000 " + five);
    EXPECT_EQ(next.exitCode, 0u) << next.err;
    EXPECT_EQ(next.out, five + ": 5\n");
    Lines log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "(Server)Gave up " + huge + ": its client no longer waits for the count"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), CountedLine(five, "5")), log.end());
    server.Stop();
    DeleteFileA(huge.c_str());
}

namespace {

using CountSpacesW = int(__stdcall*)(const wchar_t*, unsigned long, long long*);

// KorvelCountSpacesW of KorvelClient.dll, loaded into *dll; nullptr where either cannot be had.
CountSpacesW LoadCountSpacesW(HMODULE* dll)
{
    *dll = LoadLibraryA(WindowsPath(KORVEL_CLIENT_DLL).c_str());
    return *dll ? reinterpret_cast<CountSpacesW>(reinterpret_cast<void*>(GetProcAddress(*dll, "KorvelCountSpacesW")))
                : nullptr;
}

} // namespace

TEST(KorvelClientDll, AThreadNeverTakesTheReplyOwedToAThreadThatGaveUp)
{
    HMODULE dll = nullptr;
    CountSpacesW countSpaces = LoadCountSpacesW(&dll);
    ASSERT_NE(countSpaces, nullptr) << GetLastError();
    GatedPipe pipe;
    std::wstring five = Wide(WriteFixture("count-five.txt", "a b c d e f"));
    RunningServer server;

    long long pipeSpaces = -1, fileSpaces = -1;
    int pipeResult = -1, fileResult = -1;
    std::thread onPipe([&] { pipeResult = countSpaces(Wide(pipe.name).c_str(), 3000, &pipeSpaces); });
    ASSERT_TRUE(WaitForLogMessage(pipe.name)) << "the pipe's request was not taken";
    // Its turn comes when the pipe's call gives up; the gated pipe still holds the service then.
    std::thread onFile([&] { fileResult = countSpaces(five.c_str(), 5000, &fileSpaces); });
    onPipe.join();
    onFile.join();
    EXPECT_EQ(pipeResult, 4) << "KORVEL_TIMED_OUT";
    EXPECT_EQ(fileResult, 8) << "KORVEL_BUSY, with spaces " << fileSpaces;
    EXPECT_EQ(fileSpaces, -1);
    pipe.Open();
    EXPECT_EQ(countSpaces(five.c_str(), 25000, &fileSpaces), 0);
    EXPECT_EQ(fileSpaces, 5);
    FreeLibrary(dll);
}

TEST(KorvelClientDll, RefusesABadArgumentWithoutAskingTheService)
{
    HMODULE dll = nullptr;
    CountSpacesW countSpaces = LoadCountSpacesW(&dll);
    ASSERT_NE(countSpaces, nullptr) << GetLastError();
    std::wstring five = Wide(WriteFixture("count-five.txt", "a b c d e f"));
    RunningServer server;
    long long spaces = -1;
    const struct {
        const wchar_t* path;
        unsigned long timeoutMs;
        long long* spaces;
        const char* what;
    } cases[] = {
        {nullptr, 5000, &spaces, "no path"},
        {five.c_str(), 5000, nullptr, "nowhere for the count"},
        {five.c_str(), 0, &spaces, "a timeout of 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countSpaces(c.path, c.timeoutMs, c.spaces), 2) << "KORVEL_BAD_ARGUMENT for " << c.what;
        EXPECT_EQ(spaces, -1) << c.what;
    }
    EXPECT_FALSE(LogHas(GetDataText)) << "nothing may reach the service";
    EXPECT_EQ(countSpaces(five.c_str(), 5000, &spaces), 0) << "a good call then counts";
    EXPECT_EQ(spaces, 5);
    FreeLibrary(dll);
}

TEST(KorvelClientDll, KeepsItsChannelYetTellsAStoppedServiceAndIsServedByTheNextOne)
{
    HMODULE dll = nullptr;
    CountSpacesW countSpaces = LoadCountSpacesW(&dll);
    ASSERT_NE(countSpaces, nullptr) << GetLastError();
    std::string fivePath = WriteFixture("count-five.txt", "a b c d e f");
    std::wstring five = Wide(fivePath);
    long long spaces = -1;
    {
        RunningServer server;
        EXPECT_EQ(countSpaces(five.c_str(), 10000, &spaces), 0);
        EXPECT_EQ(spaces, 5);
        ASSERT_TRUE(server.Stop());
    }
    // The DLL still holds the channel's objects, but the service has let go of the turn: told at
    // once, not after the limit.
    DWORD start = GetTickCount();
    spaces = -1;
    EXPECT_EQ(countSpaces(five.c_str(), 20000, &spaces), 3) << "KORVEL_NOT_RUNNING";
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(spaces, -1);
    {
        // The next service finds the objects that the DLL holds and serves on them.
        RunningServer server;
        EXPECT_EQ(countSpaces(five.c_str(), 10000, &spaces), 0);
        EXPECT_EQ(spaces, 5);
        ExpectServedOnly({fivePath});
    }
    FreeLibrary(dll);
}

TEST(ClientChannel, AClientThatDiedInItsTurnLocksNoOneOut)
{
    std::string five = WriteFixture("count-five.txt", "a b c d e f");
    RunningServer server;
    // Died before it signalled: the service never saw that request, so nothing is owed, and the
    // next client does not wait for it.
    std::string unsent = WriteFixture("unsent.txt", "   ");
    EXPECT_EQ(RunHelper("die-at number " + unsent), "written\n");
    DWORD start = GetTickCount();
    ProgramRun next = RunKorvelCount("--timeout 20000 " + five);
    EXPECT_EQ(next.out, five + ": 5\n") << next.err;
    EXPECT_LT(GetTickCount() - start, 10000u) << "it waited for a reply that nobody owed";

    // Died while its request was served: the next client's request waits behind it, its reply
    // comes for nobody, and the next client gets its own.
    GatedPipe pipe;
    {
        Helper dying("request 60000 " + pipe.name);
        ASSERT_TRUE(WaitForLogMessage(pipe.name)) << "the request was not taken";
        TerminateProcess(dying.process, 9);
        WaitForSingleObject(dying.process, 5000);
    }
    bool waited = false;
    next = CountBehindTheGate(&pipe, five, &waited);
    EXPECT_TRUE(waited) << "the next client never sent its request behind the dead one's";
    EXPECT_EQ(next.exitCode, 0u) << next.err;
    EXPECT_EQ(next.out, five + ": 5\n");
    ExpectServedOnly({five, pipe.name});
}

// A client killed while its request is in hand, then a writer that dies at each step of writing
// its own: the next client's request never gets the killed one's number, so the reply that comes
// for that request ("7") is never taken for the next client's own. A kill cannot be placed
// between the writer's steps from outside, so the writer ends itself there.
TEST(ClientChannel, NoClientTakesAnEarlierRequestsReplyWhereverAWriterDied)
{
    std::string three = WriteFixture("after-dead-writer.txt", "a b c d");
    std::string written = WriteFixture("dead-writer.txt", "     ");
    RunningServer server;
    int inHand = 0;
    std::string pipeName;
    for (const char* step : {"turn", "marked", "text", "number", "signalled"}) {
        SCOPED_TRACE(step);
        GatedPipe pipe;
        pipeName = pipe.name;
        {
            Helper killed("request 60000 " + pipe.name);
            ASSERT_TRUE(WaitForLogMessage(pipe.name, ++inHand)) << "the request was not taken";
            TerminateProcess(killed.process, 9);
            WaitForSingleObject(killed.process, 5000);
        }
        EXPECT_EQ(RunHelper(std::string("die-at ") + step + " " + written), "written\n");
        bool waited = false;
        ProgramRun next = CountBehindTheGate(&pipe, three, &waited);
        EXPECT_TRUE(waited) << "the next client never sent its request";
        EXPECT_EQ(next.out, three + ": 3\n") << next.err;
    }
    ExpectServedOnly({three, written, pipeName});
}

TEST(ClientChannel, ALateReplyToAnEarlierClientIsNeverTakenForItsOwn)
{
    // This test plays the service: a reply of "7" is in the region under an earlier request's
    // number, and signalled, as for a client that gave up on it. The next client sends its own
    // request and waits for the reply under its own number.
    DeleteLog();
    ASSERT_EQ(InitServer(), 0);
    KorvelRegion* region = channel.korvelView;
    ASSERT_NE(region, nullptr);
    region->requestNumber = 41;
    region->replyNumber = 41;
    strcpy(region->reply, "7");
    SetEvent(channel.korvelReplyEvent);
    std::string path = std::string(FixtureDir) + "\\late-signal.txt";
    Helper client("request 5000 " + path);
    ASSERT_EQ(WaitForSingleObject(channel.korvelRequestEvent, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(std::string(region->request), path);
    EXPECT_EQ(region->requestNumber, 42) << "one more than any number in the region";
    Sleep(200);
    EXPECT_FALSE(client.Exited(0)) << "it took the late reply: " << client.ReadLine();
    strcpy(region->reply, "5");
    SetEvent(channel.korvelReplyEvent);
    Sleep(200);
    EXPECT_FALSE(client.Exited(0)) << "it took a reply under another number: " << client.ReadLine();
    strcpy(region->reply, "3");
    region->replyNumber = 42;
    SetEvent(channel.korvelReplyEvent);
    EXPECT_EQ(client.ReadLine(), "3");
    CloseKernelObjects();
}

// A client numbers its request one after the latest number in the region, whichever field holds
// it, a number being written (negative) included, and the numbers go round from the last to 1.
// This test plays the service.
TEST(ClientChannel, NumbersItsRequestOneAfterTheLatestAndGoesRoundPastTheLast)
{
    struct Case {
        const char* what;
        LONG request, reply, givenUp, next;
    };
    const Case cases[] = {
        {"the reply latest", 41, 41, 0, 42},
        {"a give-up latest", 5, 3, 7, 8},
        {"a request being written latest", -9, 8, 0, 10},
        {"the last number", MaxRequestNumber, MaxRequestNumber, 0, 1},
        {"the last number being written", -MaxRequestNumber, MaxRequestNumber - 1, 0, 1},
        {"1 after the last", 1, MaxRequestNumber, MaxRequestNumber - 1, 2},
    };
    DeleteLog();
    ASSERT_EQ(InitServer(), 0);
    KorvelRegion* region = channel.korvelView;
    ASSERT_NE(region, nullptr);
    std::string path = std::string(FixtureDir) + "\\numbered.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        region->requestNumber = c.request;
        region->replyNumber = c.reply;
        region->givenUpNumber = c.givenUp;
        Helper client("request 10000 " + path);
        ASSERT_EQ(WaitForSingleObject(channel.korvelRequestEvent, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(region->requestNumber, c.next);
        strcpy(region->reply, "4");
        region->replyNumber = region->requestNumber;
        SetEvent(channel.korvelReplyEvent);
        EXPECT_EQ(client.ReadLine(), "4") << "answered under its own number";
        EXPECT_TRUE(client.Exited(10000));
    }
    CloseKernelObjects();
}

TEST(KorvelCount, TakesRelativePathsFromItsOwnFolderAndExpandsWildcards)
{
    // A folder of its own, so that the patterns match exactly these files.
    std::string folder = std::string(FixtureDir) + "\\wild";
    CreateDirectoryA(FixtureDir, nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    CreateDirectoryA((folder + "\\sub.txt").c_str(), nullptr); // a folder: never counted
    WriteFixture("wild\\one.txt", "a b");
    WriteFixture("wild\\two.txt", "a b c");
    WriteFixture("wild\\three.log", "   ");
    RunningServer server;

    ProgramRun relative = RunKorvelCount("one.txt", folder);
    EXPECT_EQ(relative.exitCode, 0u) << relative.err;
    EXPECT_EQ(relative.out, "one.txt: 1\n");
    EXPECT_TRUE(LogHas(folder + "\\one.txt")) << "the service gets the full path";

    struct Case {
        std::string args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"*.txt", {"one.txt: 1", "two.txt: 2"}},
        {"t??.*", {"two.txt: 2"}},
        {"..\\wild\\*.log", {"..\\wild\\three.log: 3"}},
        {"*", {"one.txt: 1", "three.log: 3", "two.txt: 2"}},
        {folder + "\\o*", {folder + "\\one.txt: 1"}},
    };
    for (const Case& c : cases) {
        ProgramRun run = RunKorvelCount(c.args, folder);
        EXPECT_EQ(run.exitCode, 0u) << c.args << ": " << run.err;
        EXPECT_EQ(SortedLines(run.out), c.lines) << c.args;
    }

    ProgramRun none = RunKorvelCount("*.none one.txt", folder);
    EXPECT_EQ(none.exitCode, 1u);
    EXPECT_EQ(none.err, "KorvelCount: *.none: no file matches\n");
    EXPECT_EQ(none.out, "one.txt: 1\n") << "the other arguments are still counted";
}

namespace {


// Makes a file through the wide calls, so that its name may be any text (UTF-8 here).
std::string MakeFileNamed(const std::string& folder, const std::string& name, const std::string& content)
{
    CreateDirectoryA(FixtureDir, nullptr);
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
    std::string path = folder + "\\" + name;
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return path;
}

// The path line the service logged for the one request of a run.
std::string LoggedPath()
{
    Lines log = LogMessages();
    auto data = std::find(log.begin(), log.end(), GetDataText);
    return data != log.end() && data + 1 != log.end() ? *(data + 1) : "";
}

} // namespace

TEST(KorvelCount, SendsAFullPathTooLongForARequestByItsShortForm)
{
    // A short name, but in a folder whose path leaves it too little room.
    std::string folder = std::string(FixtureDir) + "\\" + std::string(60, 'f');
    std::string full = MakeFileNamed(folder, "twenty-characters.txt", "a b c");
    ASSERT_GT(full.size(), 79u);
    RunningServer server;
    ProgramRun run = RunKorvelCount("twenty-characters.txt", folder);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, "twenty-characters.txt: 2\n") << "the name as the user gave it";
    std::string sent = LoggedPath();
    EXPECT_LE(sent.size(), 79u) << sent;
    EXPECT_EQ(sent.find(std::string(60, 'f')), std::string::npos) << "the service gets the short form: " << sent;
}

TEST(KorvelCount, SendsAFullPathThatFitsARequestAsItStands)
{
    // Up to the longest a request holds, the path goes as the user's, not by its short form,
    // which the long name here would give.
    RunningServer server;
    for (size_t length : {MaxPathLength - 1, MaxPathLength}) {
        std::string folder = std::string(FixtureDir) + "\\fits";
        size_t nameLength = length - folder.size() - 1;
        std::string full = MakeFileNamed(folder, std::string(nameLength - 4, 'n') + ".txt", "a b c");
        ASSERT_EQ(full.size(), length);
        DeleteLog();
        ProgramRun run = RunKorvelCount(full);
        EXPECT_EQ(run.exitCode, 0u) << full << ": " << run.err;
        EXPECT_EQ(run.out, full + ": 2\n");
        EXPECT_EQ(LoggedPath(), full) << "sent as it stands";
        DeleteFileA(full.c_str());
    }
}

TEST(KorvelCount, CountsANameOutsideTheCodePageAsTheUserGaveIt)
{
    // Japanese letters and an en dash: a Western code page has no spelling for the first.
    const std::string folder = std::string(FixtureDir) + "\\unicode";
    const std::string path = MakeFileNamed(folder, "\u65e5\u672c\u8a9e \u2013 \u00fcber.txt", "a b c d");
    RunningServer server;
    ProgramRun literal = RunKorvelCount("\"" + path + "\"");
    EXPECT_EQ(literal.exitCode, 0u) << literal.err;
    EXPECT_EQ(literal.out, path + ": 3\n") << "printed as given, in UTF-8";
    EXPECT_EQ(std::string(LoggedPath()).find('\xe6'), std::string::npos) << "the short form, in the code page";
    ProgramRun matched = RunKorvelCount(folder + "\\*.txt");
    EXPECT_EQ(matched.exitCode, 0u) << matched.err;
    EXPECT_EQ(matched.out, path + ": 3\n") << "the match printed as found";
}

TEST(KorvelCount, WritesItsRequestInTheServicesCodePageFromAUtf8Host)
{
    // "é" is one byte in the system's code page (1252 here) and two in UTF-8, this host's own.
    const std::string path = MakeFileNamed(std::string(FixtureDir) + "\\code-page", "caf\u00e9.txt", "a b c");
    RunningServer server;
    ProgramRun run = RunProgram(WindowsPath(KORVEL_COUNT_UTF8_HOST_EXE), "\"" + path + "\"");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.out, path + ": 2\n");
    EXPECT_EQ(LoggedPath(), std::string(FixtureDir) + "\\code-page\\caf\xe9.txt") << "the path in code page 1252";
    ProgramRun missing = RunProgram(WindowsPath(KORVEL_COUNT_UTF8_HOST_EXE), "\"" + path + ".none\"");
    EXPECT_EQ(missing.out, path + ".none: " + CantOpenText(path + ".none") + "\n") << "the error reply read back";
}

TEST(KorvelCount, SaysWhenNoShortFormOfAPathFits)
{
    // Eight folders deep: even in 8.3 names the path is longer than a request holds. Under Wine
    // every file has a short name, so this is how a path with none that fits is shown.
    std::string folder = FixtureDir;
    CreateDirectoryA(FixtureDir, nullptr);
    for (int level = 0; level < 8; ++level) {
        folder += "\\folder-with-a-long-name-" + std::to_string(level);
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    RunningServer server;
    // Each limit says its name: the length, and the characters outside the code page.
    const struct {
        const char* name;
        const char* limit;
    } cases[] = {
        {"deep.txt", "at most 79, and the volume has no short name for it that fits"},
        {"\u65e5\u672c\u8a9e.txt", "outside the system's code page"},
    };
    for (const auto& c : cases) {
        std::string path = MakeFileNamed(folder, c.name, "a b");
        ASSERT_NE(GetFileAttributesW(Wide(path).c_str()), INVALID_FILE_ATTRIBUTES) << path;
        ProgramRun run = RunKorvelCount(path);
        EXPECT_EQ(run.exitCode, 1u) << path;
        EXPECT_EQ(run.out, "") << path;
        EXPECT_NE(run.err.find("its full path, " + path + ", has "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.limit), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the volume has no short name for it"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(LogHas(GetDataText)) << "nothing may reach the service";
}

TEST(KorvelCount, SaysAPathLongerThanItsBuffersWhole)
{
    // Longer than the command's path buffers (1024 characters) and than its lines once were (8192):
    // too long for a request, and the line that says so names it whole, and ends.
    std::string path = std::string(FixtureDir) + "\\" + std::string(9000, 'x') + ".txt";
    RunningServer server;
    ProgramRun run = RunKorvelCount(path);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("KorvelCount: " + path + ": its full path, ", 0), 0u) << run.err.size();
    EXPECT_NE(run.err.find("a request holds at most 79"), std::string::npos) << run.err.size();
    EXPECT_EQ(run.err.substr(run.err.size() - 1), "\n");
    EXPECT_FALSE(LogHas(GetDataText)) << "nothing may reach the service";
}

TEST(Programs, CarryTheirVersionDescriptionAndManifest)
{
    ProgramRun version = RunKorvelCount("--version");
    EXPECT_EQ(version.exitCode, 0u);
    EXPECT_EQ(version.out, std::string("KorvelCount ") + KORVEL_VERSION + "\n");
    for (const char* exe : {KORVEL_COUNT_EXE, KORVEL_SERVICE_EXE}) {
        std::string path = WindowsPath(exe);
        EXPECT_EQ(VersionString(path, "ProductName"), "Korvel") << exe;
        EXPECT_EQ(VersionString(path, "FileVersion"), KORVEL_VERSION) << exe;
        EXPECT_EQ(VersionString(path, "ProductVersion"), KORVEL_VERSION) << exe;
        EXPECT_NE(VersionString(path, "FileDescription"), "") << exe;
        HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << exe;
        EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)), nullptr)
            << exe << " has no application manifest";
        FreeLibrary(module);
    }
}
