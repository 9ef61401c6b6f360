#include "channel_testing.h"
#include "log.h"
#include "log_testing.h"
#include "protocol.h"
#include "request_loop.h"
#include "threads/call_watchdog.h"
#include "workers/worker_pool.h"
#include "running_server.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <io.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A request for a named pipe that a helper writes in the given mode ("slow", "silent"), in the
// loop's hands: the server has logged the path and is reading.
struct PipeRequestInHand {
    std::string pipe;
    Helper writer;
    bool writerReady; // before the server starts and the client asks for the pipe
    RunningServer server;
    DWORD askedAt; // before the client starts: no limit of its request can start sooner
    Helper client;
    bool inHand = false;
    DWORD inHandAt = 0; // once the path is logged, about when the read starts

    PipeRequestInHand(const std::string& name, const std::string& mode, DWORD clientTimeoutMs)
        : pipe("\\\\.\\pipe\\" + name),
          writer("pipe " + pipe + " " + mode),
          writerReady(writer.ReadLine() == "ready"),
          server(),
          askedAt(GetTickCount()),
          client("request " + std::to_string(clientTimeoutMs) + " " + pipe)
    {
        inHand = writerReady && WaitForLogMessage(pipe);
        inHandAt = GetTickCount();
    }
};

// How long a helper client waits for its turn and for its reply: far longer than the service
// takes, since a loaded machine can run a helper seconds late. The tests judge what comes back.
const std::string ClientWaitMs = "30000";

// The plain exchange, one request after another, each reply waited for ClientWaitMs at most.
std::string Request(const std::string& paths)
{
    return RunHelper("plain-requests " + ClientWaitMs + " " + paths);
}

} // namespace

TEST(RequestLoop, ServesOneRequestWithItsLogLinesInOrder)
{
    std::string path = WriteFixture("no-spaces.txt", "abc\r\ndef");
    RunningServer server;
    EXPECT_EQ(Request(path), "0\n");
    ASSERT_TRUE(WaitForLogMessage(WaitClientText, 2));
    EXPECT_EQ(LogMessages(), (Lines{"Creating events\n", "Creating Mapped file\n",
                                    "Mapped and shared file, event sync, server process\n",
                                    "Server Ready!", WaitClientText, GetDataText, path,
                                    CountedLine(path, "0"),
                                    SendReplyText, WaitClientText}));
    EXPECT_EQ(std::string(channel.view, 2), std::string("0\0", 2));
    EXPECT_EQ(std::string(channel.view + 2), path.substr(2)) << "the rest of the request stays behind the reply";
}

TEST(RequestLoop, RepliesWithTheErrorTextForAFileThatDoesNotOpen)
{
    std::string path = std::string(FixtureDir) + "\\absent.txt";
    std::string error = CantOpenText(path);
    RunningServer server;
    EXPECT_EQ(Request(path), error + "\n");
    ASSERT_TRUE(WaitForLogMessage(WaitClientText, 2));
    Lines log = LogMessages();
    EXPECT_EQ(Lines(log.end() - 5, log.end()), (Lines{GetDataText, path, error, SendReplyText, WaitClientText}));
    EXPECT_STREQ(channel.view, error.c_str());
}

TEST(RequestLoop, ServesRequestsOneAfterAnother)
{
    std::string one = WriteFixture("one.txt", " ");
    std::string three = WriteFixture("three.txt", "   ");
    RunningServer server;
    EXPECT_EQ(Request(one + " " + three + " " + one), "1\n3\n1\n");
    EXPECT_TRUE(WaitForLogMessage(WaitClientText, 4));
    int waits = 0;
    for (const std::string& line : LogMessages())
        waits += line == WaitClientText;
    EXPECT_EQ(waits, 4);
}

TEST(RequestLoop, StartsANewLogWhenTheOldOneIsRenamedBetweenRequests)
{
    // The way to rotate the log: rename it while the service waits. Every line opens the file
    // anew, so the next line starts a new one.
    std::string fixture = WriteFixture("rotated.txt", "a b");
    const char rotated[] = "C:\\logfile.1.log";
    DeleteFileA(rotated);
    Lines start = {"Creating events\n", "Creating Mapped file\n",
                   "Mapped and shared file, event sync, server process\n", "Server Ready!", WaitClientText};
    Lines request = RequestLines(fixture, CountedLine(fixture, "1"));
    RunningServer server;
    EXPECT_EQ(Request(fixture), "1\n");
    Lines before = start;
    before.insert(before.end(), request.begin(), request.end());
    ASSERT_TRUE(WaitForLogSize(LogBytes(before)));
    LockLogFile();
    BOOL moved = MoveFileA(LogFilePath, rotated);
    UnlockLogFile();
    ASSERT_TRUE(moved) << GetLastError();

    EXPECT_EQ(Request(fixture), "1\n");
    ASSERT_TRUE(WaitForLogSize(LogBytes(request)));
    EXPECT_EQ(LogMessages(), request) << "the new log starts with the next request's first line";
    std::ifstream in(rotated, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::string expected;
    for (const std::string& line : before)
        expected += line + "\r\n";
    EXPECT_EQ(old, expected) << "the old log ends with whole lines";
    DeleteFileA(rotated);
}

TEST(RequestLoop, EchoesEachRequestOnStandardOutput)
{
    std::string one = WriteFixture("one.txt", " ");
    std::string missing = std::string(FixtureDir) + "\\missing.txt";
    std::string echoPath = std::string(FixtureDir) + "\\echo.txt";
    // Standard output goes to a file while the loop serves, then back to where it went before.
    fflush(stdout);
    int savedOutput = _dup(1);
    int echo = _open(echoPath.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ASSERT_NE(echo, -1);
    ASSERT_EQ(_dup2(echo, 1), 0);
    {
        RunningServer server;
        EXPECT_EQ(Request(one + " " + missing).substr(0, 2), "1\n");
    }
    fflush(stdout);
    _dup2(savedOutput, 1);
    _close(savedOutput);
    _close(echo);

    char text[256] = {};
    FILE* file = fopen(echoPath.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    size_t got = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    EXPECT_EQ(std::string(text, got), one + "\n" + missing + "\n");
}

TEST(RequestLoop, RefusesRequestsThatDoNotFitThePathBuffer)
{
    // The helper fills a region with the byte, with no NUL: 80 and 99 characters overrun the
    // 80-byte path buffer, 4096 fills the plain region's whole mapped page (and is cut to the
    // Korvel region's 100 bytes of request).
    std::string fixture = WriteFixture("still-served.txt", "x y");
    RunningServer server;
    for (const std::string& exchange : {"plain-raw " + ClientWaitMs + " 41 ", "raw " + ClientWaitMs + " 41 "}) {
        for (const char* count : {"80", "99", "4096"}) {
            std::string reply = RunHelper(exchange + count);
            EXPECT_EQ(reply.rfind(std::string(ErrorReplyStart) + "AAAA", 0), 0u) << exchange << count << ": " << reply;
            EXPECT_LE(reply.size(), 79u + 1) << exchange << count;
        }
    }
    EXPECT_EQ(Request(fixture), "1\n") << "the loop goes on serving";
}

TEST(RequestLoop, LogsTheControlBytesOfARequestAsEscapesSoItCannotForgeLines)
{
    struct Forged {
        std::string request;      // as the client writes it; "" with fill: a region without a NUL
        char fill;
        std::string shown;        // as the log must show it
    };
    std::string letters = WriteFixture("caf\xE9-na\xEFve.txt", "a b c"); // ANSI letters stay as they are
    const Forged cases[] = {
        {"C:\\k\\a.txt\r\nService stopped!\r\nAll Kernel objects closed!", 0,
         "C:\\k\\a.txt\\r\\nService stopped!\\r\\nAll Kernel objects closed!"},
        {"C:\\k\nGet data!", 0, "C:\\k\\nGet data!"},
        {"\x1b[2J\x1b]0;owned\x07 bell", 0, "\\x1b[2J\\x1b]0;owned\\x07 bell"},
        {"C:\\a\x7f\x01\tb\x1f", 0, "C:\\a\\x7f\\x01\\tb\\x1f"},
        {"", '\n', std::string(79, ' ')},   // filled in below: 79 LFs, then the cut
        {"", '\x1b', std::string(79, ' ')}, // 79 ESCs: cut before the escape that does not fit
    };
    RunningServer server;
    for (Forged c : cases) {
        std::string reply;
        std::string hex;
        if (c.fill) {
            std::string escape = c.fill == '\n' ? "\\n" : "\\x1b";
            c.shown.clear();
            while (c.shown.size() + escape.size() < EscapedTextSize)
                c.shown += escape;
            c.request = std::string(79, c.fill);
        }
        DeleteLog();
        if (c.fill) {
            char fill[8];
            snprintf(fill, sizeof fill, "%02x", static_cast<unsigned char>(c.fill));
            RunHelper("raw " + ClientWaitMs + " " + fill + " 99");
        } else {
            for (unsigned char byte : c.request) {
                char pair[3];
                snprintf(pair, sizeof pair, "%02x", byte);
                hex += pair;
            }
            RunHelper("raw-hex " + ClientWaitMs + " " + hex);
        }
        std::string expected = LogText(RequestLines(c.shown, CantOpenText(c.shown)));
        ASSERT_TRUE(WaitForLogSize(expected.size())) << c.shown;
        EXPECT_EQ(ReadLog(), expected);
        EXPECT_EQ(std::string(channel.korvelView->reply), CantOpenText(c.request).substr(0, 79))
            << "the reply carries the request as it came";
    }
    DeleteLog();
    EXPECT_EQ(Request(letters), "2\n");
    std::string expected = LogText(RequestLines(letters, CountedLine(letters, "2")));
    ASSERT_TRUE(WaitForLogSize(expected.size()));
    EXPECT_EQ(ReadLog(), expected);
}

TEST(RequestLoop, NeverOpensACutDownNameForAnOverlongRequest)
{
    // The first 79 characters of this request name a real file; the request as a whole does not.
    std::string name(79 - std::string(FixtureDir).size() - 1, 'f');
    std::string prefixFile = WriteFixture(name, "a b c");
    ASSERT_EQ(prefixFile.size(), 79u);
    RunningServer server;
    std::string longPath = prefixFile + "-and-more";
    std::string reply = RunHelper("raw-text " + ClientWaitMs + " " + longPath);
    EXPECT_EQ(reply.rfind(ErrorReplyStart, 0), 0u) << reply;
}

TEST(RequestLoop, ServesAClientThatCreatedTheObjectsFirst)
{
    std::string path = WriteFixture("early.txt", "early bird");
    Helper client("precreate " + ClientWaitMs + " " + path);
    ASSERT_EQ(client.ReadLine(), "created");
    RunningServer server;
    EXPECT_EQ(client.ReadLine(), "1");
}

// A section made first under the region's name may be of any size: the service maps only the
// region's 100 bytes of it.
void ExpectServedWithARegionSquattedAt(const char* bytes)
{
    std::string path = WriteFixture("squatted.txt", "a b c");
    Helper squatter(std::string("squat-region ") + bytes);
    ASSERT_EQ(squatter.ReadLine(), "created");
    RunningServer server;
    EXPECT_EQ(Request(path), "2\n");
}

TEST(RequestLoop, ServesASquattedRegionTooLargeForAThirtyTwoBitProcessToMapWhole)
{
    // 1.5 GiB, mapped whole, would leave a 32-bit service no room for its watchdog's stack.
    ExpectServedWithARegionSquattedAt("1610612736");
}

TEST(RequestLoop, ServesASquattedRegionSmallerThanTheRegion)
{
    // Windows refuses such a section at setup (the map is larger than the section); Wine rounds
    // it up to a page, which holds the region.
    ExpectServedWithARegionSquattedAt("50");
}

TEST(RequestLoop, ServesOneSignalOfAManualResetRequestEventOnce)
{
    // Objects made first by a user, with a request event that stays signalled once set.
    std::string path = WriteFixture("squatted.txt", "a b c");
    Helper squatter("precreate " + ClientWaitMs + " " + path + " manual");
    ASSERT_EQ(squatter.ReadLine(), "created");
    RunningServer server;
    EXPECT_EQ(squatter.ReadLine(), "2");
    ASSERT_TRUE(WaitForLogMessage(WaitClientText, 2));
    Sleep(500); // a loop that kept taking the signal would have served it hundreds of times by now
    Lines log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), GetDataText), 1);
    EXPECT_EQ(Request(path), "2\n") << "a client's next signal is served";
    log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), GetDataText), 2);
}

TEST(RequestLoop, EndsWithoutServingWhenTheWaitFails)
{
    DeleteLog();
    channel.sendEvent = nullptr; // no event to wait on
    EXPECT_EQ(RunServer(), 0);
    EXPECT_EQ(LogMessages(), (Lines{"Mapped and shared file, event sync, server process\n",
                                    "Server Ready!", WaitClientText}));
}

namespace {

// What a loaded machine adds to the end of a pipe's read before the test has its reply (the
// service's threads and the client run late, and the client's output comes through a pipe): a
// read that its writer ends itself half a second after it starts.
DWORD ReadEndLatenessMs()
{
    PipeRequestInHand control("korvel-test-control", "slow", 30000);
    EXPECT_TRUE(control.inHand);
    EXPECT_EQ(control.client.ReadLine(), "2");
    DWORD took = GetTickCount() - control.inHandAt;
    return took > 500 ? took - 500 : 0;
}

// A pipe request that the service must end at a limit: the client gets the error reply no sooner,
// the log says the read was cut, and the next client is served with its own reply. The read may
// end late by the lateness of the control read before it, three times over (it varies from one
// read to the next on a busy machine), and half a second more: little enough that a silent read ended
// by its worker being left behind instead (FileWorkIdleLimitMs, 6 s) fails; and never at
// mustEndBeforeMs, where something else than this limit would end it.
void ExpectEndedAtItsLimit(const char* name, const char* mode, DWORD limitMs, DWORD mustEndBeforeMs)
{
    std::string fixture = WriteFixture(std::string("after-") + mode + ".txt", "a b");
    DWORD lateness = ReadEndLatenessMs();
    PipeRequestInHand request(name, mode, limitMs + 30000);
    ASSERT_TRUE(request.inHand);
    EXPECT_EQ(request.client.ReadLine(), CantOpenText(request.pipe));
    DWORD now = GetTickCount();
    DWORD asked = now - request.askedAt; // at least the limit that ended it
    EXPECT_GE(asked, limitMs - 500) << "ended before its limit";
    DWORD took = now - request.inHandAt;
    printf("the read ended after %lu ms; the control read ended %lu ms late\n", took, lateness);
    EXPECT_LT(took, limitMs + 500 + 3 * lateness) << "read past its limit; the control read ended " << lateness
                                                   << " ms late";
    EXPECT_LT(asked, mustEndBeforeMs) << "ended by something else than its limit";
    EXPECT_TRUE(WaitForLogMessage(CantReadLine(request.pipe)));
    EXPECT_EQ(Request(fixture), "1\n") << "the next client is served";
}

} // namespace

TEST(RequestLoop, EndsAReadThatBringsNothingForFiveSecondsAndServesTheNextClient)
{
    // Without the idle limit, the request limit would end it.
    ExpectEndedAtItsLimit("korvel-test-mute", "silent", 5000, WatchedRequestLimitMs);
}

TEST(RequestLoop, EndsEverySilentReadAtItsIdleLimitSoNoWorkerIsLeftBehind)
{
    // One silent pipe after another, one more than the workers that may be left behind: each read
    // is cancelled at the idle limit and its worker serves on. A read that the watch did not end
    // would leave its worker behind at the work's own limit, and with every worker held the file
    // after them would be refused.
    std::string fixture = WriteFixture("after-silent-pipes.txt", "a b");
    std::vector<std::unique_ptr<Helper>> writers;
    std::string paths, replies;
    for (int k = 0; k <= MaxWorkersLeftBehind; ++k) {
        std::string pipe = "\\\\.\\pipe\\korvel-test-mute-" + std::to_string(k);
        writers.push_back(std::make_unique<Helper>("pipe " + pipe + " silent"));
        ASSERT_EQ(writers.back()->ReadLine(), "ready") << pipe;
        paths += pipe + " ";
        replies += CantOpenText(pipe) + "\n";
    }
    RunningServer server;
    EXPECT_EQ(Request(paths + fixture), replies + "1\n");
}

TEST(RequestLoop, ReadsAPipeThatKeepsSendingToItsEndWithinTheRequestLimit)
{
    PipeRequestInHand request("korvel-test-trickle", "trickle", 20000);
    ASSERT_TRUE(request.inHand);
    EXPECT_EQ(request.client.ReadLine(), "7");
}

TEST(RequestLoop, EndsAPipeThatKeepsSendingPastTheRequestLimitAndServesTheNextClient)
{
    // A space a second never trips the idle limit; the whole request's limit ends it.
    // Without the request limit, the drip would end after 45 s with a count, not the error.
    ExpectEndedAtItsLimit("korvel-test-drip", "drip", WatchedRequestLimitMs, 45000);
}

TEST(RequestLoop, EndsAWaitingLoopWithoutALogLineOfItsOwn)
{
    RunningServer server;
    DeleteLog();
    ASSERT_TRUE(server.Stop());
    EXPECT_EQ(server.result, 0);
    EXPECT_EQ(LogMessages(), Lines{"All Kernel objects closed!"});
}

TEST(RequestLoop, DoesNotWaitForARequestWhoseReadNeverEnds)
{
    // A named pipe that never sends data blocks the read for as long as its writer lives.
    PipeRequestInHand request("korvel-test-silent", "silent", 60000);
    ASSERT_TRUE(request.inHand);
    const std::string& pipe = request.pipe;
    RunningServer& server = request.server;

    DWORD start = GetTickCount();
    StopAndReleaseServer();
    DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 1900u) << "the request in hand gets its time to finish";
    EXPECT_LT(waited, 4000u) << "the release waited for the stuck read";
    EXPECT_EQ(channel.view, nullptr);

    // The writer lives on, so the read ends only when the idle limit cancels it; the loop must
    // then leave the released channel alone, and log nothing after the stop's lines.
    EXPECT_EQ(WaitForSingleObject(server.thread, WatchedCallIdleLimitMs + 5000), WAIT_OBJECT_0);
    EXPECT_EQ(server.result, 0);
    Lines log = LogMessages();
    EXPECT_EQ(log.back(), "All Kernel objects closed!");
    for (const std::string& line : log) {
        EXPECT_NE(line, SendReplyText);
        EXPECT_NE(line, CantReadLine(pipe));
    }
}

TEST(RequestLoop, LetsTheRequestInHandFinishAndReply)
{
    // The read of this pipe ends half a second after the request, when its writer closes it.
    PipeRequestInHand request("korvel-test-slow", "slow", 5000);
    ASSERT_TRUE(request.inHand);
    const std::string& pipe = request.pipe;

    ASSERT_TRUE(request.server.Stop());
    EXPECT_EQ(request.client.ReadLine(), "2") << "the client gets its whole reply";
    Lines log = LogMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{CountedLine(pipe, "2"), SendReplyText, "All Kernel objects closed!"}));
}

namespace {

// This process's processor time so far, in milliseconds: what its threads have run.
ULONGLONG ProcessorMs()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    ULARGE_INTEGER k = {{kernel.dwLowDateTime, kernel.dwHighDateTime}};
    ULARGE_INTEGER u = {{user.dwLowDateTime, user.dwHighDateTime}};
    return (k.QuadPart + u.QuadPart) / 10000;
}

ULONGLONG ProcessorMsOver(DWORD wallMs)
{
    ULONGLONG from = ProcessorMs();
    Sleep(wallMs);
    return ProcessorMs() - from;
}

} // namespace

// A stop lets the request in hand finish for its time, then gives it up: its count ends at its
// next block rather than read on for nobody, the loop ends, and nothing is logged after the
// stop's lines.
TEST(RequestLoop, AStopEndsTheCountInHandAtItsNextBlock)
{
    std::string path = MakeSparseFixture("loop-stop-2TiB.bin", TwoTiB);
    ASSERT_NE(path, "");
    RunningServer server;
    Helper client("request 60000 " + path);
    ASSERT_TRUE(WaitForLogMessage(path));
    ULONGLONG counting = ProcessorMsOver(1000);
    ASSERT_GT(counting, 200u) << "the count's threads should keep a processor busy";
    StopAndReleaseServer();
    EXPECT_EQ(WaitForSingleObject(server.thread, 10000), WAIT_OBJECT_0) << "the loop still waits for the count";
    ULONGLONG after = ProcessorMsOver(1000);
    EXPECT_LT(after * 4, counting) << "a thread still counts: " << after << " ms of a second, against " << counting;
    Lines log = LogMessages();
    EXPECT_EQ(log.back(), "All Kernel objects closed!");
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(SendReplyText)), 0);
    DeleteFileA(path.c_str());
}

// A region whose pages fault cannot be read: the request is logged as such and its client woken,
// rather than left to wait until its own limit. Wine never makes a region fault, so the copy is
// made to fail.
TEST(RequestLoop, WakesTheClientOfARequestWhoseRegionCannotBeRead)
{
    std::string path = WriteFixture("unreadable-region.txt", "a b");
    RunningServer server;
    FailRegionReadsForTesting(true);
    std::string reply = RunHelper("plain-requests 5000 " + path);
    FailRegionReadsForTesting(false);
    EXPECT_NE(reply, "no reply\n") << "the client was left to wait";
    EXPECT_TRUE(WaitForLogMessage("ReadProcessMemory: Error 998\n"));
    EXPECT_EQ(Request(path), "1\n") << "and the next request is read again";
}

// A Korvel request whose client gave it up before the service came to it is passed over: nobody
// waits for its count, and the next client would wait behind it.
TEST(RequestLoop, PassesOverAKorvelRequestItsClientGaveUp)
{
    std::string givenUp = WriteFixture("given-up-before.txt", "a b c d");
    std::string next = WriteFixture("after-given-up-before.txt", "a b");
    RunningServer server;
    KorvelRegion* region = channel.korvelView;
    ASSERT_NE(region, nullptr);
    // This test plays a client that wrote request 5, gave it up, and whose signal stayed.
    strcpy(region->request, givenUp.c_str());
    InterlockedExchange(&region->requestNumber, 5);
    InterlockedExchange(&region->givenUpNumber, 5);
    SetEvent(channel.korvelRequestEvent);
    EXPECT_EQ(RunHelper("request 10000 " + next), "1\n");
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find(givenUp), std::string::npos) << "served: " << line;
}
