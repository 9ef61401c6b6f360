// A client that knows only the plain exchange (the helper's "plain": the path at offset 0, the
// request event, the reply event waited for without a limit) served beside the Korvel clients,
// KorvelCount and the client library, whatever they did before it or do beside it.
#include "channel.h"
#include "channel_testing.h"
#include "protocol.h"
#include "running_server.h"
#include "test_library.h"
#include "time_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The bounds of the test's own waits: the plain client itself waits for ever.
constexpr DWORD ReplyWithinMs = 60000;
constexpr DWORD LogWithinMs = 30000;

// A Korvel client of one kind, run as a process of its own, and the line it prints for each outcome.
struct KorvelClient {
    const char* name;
    std::string exe; // "" for the helper's "request", which is the client library
    std::string (*args)(DWORD timeoutMs, const std::string& path);
    std::string (*served)(const std::string& path, const std::string& spaces);
    const char* busy;     // what it prints when the service stays busy past its limit
    const char* timedOut; // and when its own request's reply does not come in time
};

const KorvelClient KorvelCount = {
    "KorvelCount", KORVEL_COUNT_EXE,
    [](DWORD timeoutMs, const std::string& path) { return "--timeout " + std::to_string(timeoutMs) + " " + path; },
    [](const std::string& path, const std::string& spaces) { return path + ": " + spaces; }, "", ""};
const KorvelClient ClientLibrary = {
    "ClientLibrary", "",
    [](DWORD timeoutMs, const std::string& path) { return "request " + std::to_string(timeoutMs) + " " + path; },
    [](const std::string&, const std::string& spaces) { return spaces; }, "client error -5", "client error -3"};

struct KorvelRun {
    Helper helper;
    KorvelRun(const KorvelClient& client, DWORD timeoutMs, const std::string& path)
        : helper(client.args(timeoutMs, path), HelperRights::Own, client.exe.empty() ? "" : WindowsPath(client.exe))
    {
    }
    // What it printed (its first line, or "" for none) once it has ended.
    std::string Ended()
    {
        std::string line;
        helper.ReadLineWithin(ReplyWithinMs, &line);
        EXPECT_TRUE(helper.Exited(ReplyWithinMs)) << "the Korvel client never ended";
        return line;
    }
};

// A plain client, sent: its request is in the region and signalled.
struct PlainClient {
    Helper helper;
    explicit PlainClient(const std::string& path) : helper("plain " + path)
    {
        std::string line;
        EXPECT_TRUE(helper.ReadLineWithin(ReplyWithinMs, &line) && line == "sent") << line;
    }
    std::string Reply()
    {
        std::string reply;
        EXPECT_TRUE(helper.ReadLineWithin(ReplyWithinMs, &reply)) << "no reply came";
        return reply;
    }
};

// The log's messages once the service waits again after `requests` requests since it started.
bool ServiceServed(int requests)
{
    return WaitForLogMessage(WaitClientText, requests + 1, LogWithinMs);
}

bool ServiceTook(const std::string& path)
{
    return WaitForLogMessage(path, 1, LogWithinMs);
}

std::string FixtureOfSpaces(const std::string& name, size_t pairs)
{
    std::string text;
    for (size_t i = 0; i < pairs; ++i)
        text += "a ";
    return WriteFixture(name, text);
}

// A disk file of zeros (its count is 0) that the service takes about SlowCountMs to count, sized
// by timing a plain request for a 1 GiB one: machines differ, and the 32-bit build may run under
// CPU emulation, ten times slower.
constexpr DWORD SlowCountMs = 3000;
std::string MakeSlowCountFixture(int requestsServed)
{
    constexpr long long GiB = 1LL << 30;
    std::string path = MakeSparseFixture("plain-slow.bin", GiB);
    if (path.empty())
        return path;
    DWORD perGiB = 0;
    {
        PlainClient timed(path);
        DWORD sent = GetTickCount(); // from the signal to the reply: the service's part alone
        EXPECT_EQ(timed.Reply(), "0");
        perGiB = GetTickCount() - sent;
    }
    EXPECT_TRUE(ServiceServed(requestsServed + 1));
    long long size = GiB * SlowCountMs / (perGiB ? perGiB : 1);
    return MakeSparseFixture("plain-slow.bin", size < GiB ? GiB : size > 256 * GiB ? 256 * GiB : size);
}

// The log holds the line of an untaken plain reply's signal taken back, within the service's
// time for it and a margin for a loaded machine.
bool UntakenReplyTakenBack()
{
    return WaitForLogMessage(UntakenReplyResetLine, 1, UntakenReplyResetMs + LogWithinMs);
}

class PlainClientBeside : public testing::TestWithParam<KorvelClient> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(KorvelClients, PlainClientBeside, testing::Values(KorvelCount, ClientLibrary),
                         [](const testing::TestParamInfo<KorvelClient>& param) { return param.param.name; });

TEST_P(PlainClientBeside, GetsItsOwnCountAfterAKorvelClientGaveUpOne)
{
    const KorvelClient& korvel = GetParam();
    std::string huge = MakeSparseFixture("plain-after-given-up-2TiB.bin", TwoTiB);
    ASSERT_NE(huge, "");
    // More than one block, so that the service looks for a give-up while it counts.
    std::string mid = FixtureOfSpaces("plain-after-given-up.txt", 400000);
    RunningServer server;
    EXPECT_EQ(KorvelRun(korvel, 3000, huge).Ended(), korvel.timedOut);
    ASSERT_TRUE(ServiceServed(1)) << "the given-up count never ended";
    EXPECT_TRUE(WaitForLogMessage("(Server)Gave up " + huge + ": its client no longer waits for the count"));

    for (int request = 0; request < 2; ++request) {
        PlainClient plain(mid);
        EXPECT_EQ(plain.Reply(), "400000") << "request " << request;
        ASSERT_TRUE(ServiceServed(2 + request));
    }
    server.Stop();
    DeleteFileA(huge.c_str());
}

TEST_P(PlainClientBeside, GetsItsOwnReplyAfterAKorvelClientWasKilledWhileItWaited)
{
    const KorvelClient& korvel = GetParam();
    GatedPipe pipe;
    std::string five = WriteFixture("plain-after-killed.txt", "a b c d e f");
    RunningServer server;
    {
        KorvelRun killed(korvel, 60000, pipe.name);
        ASSERT_TRUE(ServiceTook(pipe.name));
        TerminateProcess(killed.helper.process, 9);
        ASSERT_TRUE(killed.helper.Exited(5000));
    }
    // Its reply comes now, for nobody.
    pipe.Open();
    ASSERT_TRUE(ServiceServed(1));
    PlainClient plain(five);
    EXPECT_EQ(plain.Reply(), "5");
    ASSERT_TRUE(ServiceServed(2));
    EXPECT_EQ(KorvelRun(korvel, 5000, five).Ended(), korvel.served(five, "5")) << "and the Korvel clients after it";
}

// Beside a plain client's request in hand, a Korvel client never writes over it nor gives it up:
// it waits for it, or says the service is busy. In a region that a Korvel exchange has used before,
// and in one that none has.
TEST_P(PlainClientBeside, KeepsItsRequestInHandWhileAKorvelClientComes)
{
    const KorvelClient& korvel = GetParam();
    std::string five = WriteFixture("plain-beside.txt", "a b c d e f");
    std::string slow;
    for (bool exchangedBefore : {false, true}) {
        SCOPED_TRACE(exchangedBefore ? "after a Korvel exchange" : "in a region no Korvel exchange has used");
        RunningServer server;
        int served = 0;
        if (slow.empty()) {
            slow = MakeSlowCountFixture(served++);
            ASSERT_NE(slow, "");
        }
        if (exchangedBefore) {
            EXPECT_EQ(KorvelRun(korvel, 500, five).Ended(), korvel.served(five, "5"));
            ASSERT_TRUE(ServiceServed(++served));
            Sleep(600); // past that exchange's own limit
        }
        PlainClient plain(slow);
        ASSERT_TRUE(ServiceTook(slow));
        std::string beside = KorvelRun(korvel, 500, five).Ended();
        EXPECT_TRUE(beside == korvel.busy || beside == korvel.served(five, "5")) << beside;
        EXPECT_EQ(plain.Reply(), "0") << "the plain client's own count";
        ASSERT_TRUE(ServiceServed(served + (beside == korvel.busy ? 1 : 2)));
        EXPECT_EQ(KorvelRun(korvel, 5000, five).Ended(), korvel.served(five, "5"));
        server.Stop();
    }
    DeleteFileA(slow.c_str());
}

// A plain client that asks while a Korvel client's count is in hand gets its own count once that
// one is done, and the Korvel client gets its own.
TEST_P(PlainClientBeside, GetsItsOwnCountWhileAKorvelClientsCountIsInHand)
{
    const KorvelClient& korvel = GetParam();
    std::string two = WriteFixture("plain-during-korvel.txt", "a b c");
    RunningServer server;
    std::string slow = MakeSlowCountFixture(0);
    ASSERT_NE(slow, "");
    KorvelRun counting(korvel, ReplyWithinMs, slow);
    ASSERT_TRUE(ServiceTook(slow));
    PlainClient plain(two);
    EXPECT_EQ(plain.Reply(), "2");
    EXPECT_EQ(counting.Ended(), korvel.served(slow, "0"));
    ASSERT_TRUE(ServiceServed(3));
    server.Stop();
    DeleteFileA(slow.c_str());
}

// A plain client killed while it waits leaves its reply's signal for nobody: it is taken back,
// and the plain clients after it, and the Korvel clients, each get their own reply.
TEST_P(PlainClientBeside, IsNotMisledByAPlainClientKilledWhileItWaited)
{
    const KorvelClient& korvel = GetParam();
    std::string two = WriteFixture("plain-after-killed-plain.txt", "a b c");
    RunningServer server;
    std::string slow = MakeSlowCountFixture(0);
    ASSERT_NE(slow, "");
    {
        PlainClient killed(slow);
        ASSERT_TRUE(ServiceTook(slow));
        TerminateProcess(killed.helper.process, 9);
        ASSERT_TRUE(killed.helper.Exited(5000));
    }
    ASSERT_TRUE(ServiceServed(2)) << "the killed client's count never ended";
    ASSERT_TRUE(UntakenReplyTakenBack());
    for (int request = 0; request < 2; ++request) {
        PlainClient plain(two);
        EXPECT_EQ(plain.Reply(), "2") << "plain client " << request << " after the killed one";
    }
    EXPECT_EQ(KorvelRun(korvel, 10000, two).Ended(), korvel.served(two, "2"));
    ASSERT_TRUE(ServiceServed(5));
    Lines log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), UntakenReplyResetLine), 1) << "the replies after it were taken";
    server.Stop();
    DeleteFileA(slow.c_str());
}

// A plain client that signals and never waits (killed right after it signalled, or gone once it
// took another's reply) leaves its reply's signal for nobody. No later plain client may take it
// for its own, whether they come every half second or every two, and however many such clients
// came before them: each later one gets its own count.
TEST(PlainClient, IsNeverToldTheReplyOfAClientThatNeverWaited)
{
    std::string two = WriteFixture("plain-after-unwaited.txt", "a b c");
    struct Case {
        const char* what;
        int unwaited; // clients that signal and leave, one after the other
        DWORD apartMs;
    };
    for (const Case& c : {Case{"one that left, clients half a second apart", 1, 500},
                          Case{"one that left, clients two seconds apart", 1, 2000},
                          Case{"two that left in a row, clients half a second apart", 2, 500}}) {
        SCOPED_TRACE(c.what);
        RunningServer server;
        int served = 0;
        for (int i = 0; i < c.unwaited; ++i) {
            std::string line;
            Helper left("plain-unwaited " + two);
            ASSERT_TRUE(left.ReadLineWithin(ReplyWithinMs, &line) && line == "sent") << line;
            ASSERT_TRUE(left.Exited(ReplyWithinMs));
            ASSERT_TRUE(ServiceServed(++served));
        }
        for (int request = 0; request < 4; ++request) {
            Sleep(c.apartMs);
            PlainClient plain(two);
            EXPECT_EQ(plain.Reply(), "2") << "plain client " << request << " after the one that left";
            ASSERT_TRUE(ServiceServed(++served));
        }
        server.Stop();
    }
}

// A client kept from running between its signal and its wait, as on a loaded machine, still gets
// its own reply, up to the time after which an untaken reply is taken back; and the client after
// it gets its own.
TEST(PlainClient, GetsItsReplyWhenItBeginsToWaitSecondsAfterItSignalled)
{
    std::string two = WriteFixture("plain-late-waiter.txt", "a b c");
    std::string three = WriteFixture("plain-after-late-waiter.txt", "a b c d");
    RunningServer server;
    Helper late("plain-late 3000 " + two);
    std::string line;
    ASSERT_TRUE(late.ReadLineWithin(ReplyWithinMs, &line) && line == "sent") << line;
    ASSERT_TRUE(late.ReadLineWithin(ReplyWithinMs, &line));
    EXPECT_EQ(line, "2");
    PlainClient next(three);
    EXPECT_EQ(next.Reply(), "3");
    ASSERT_TRUE(ServiceServed(2));
    Lines log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), UntakenReplyResetLine), 0) << "the late client took its reply";
    server.Stop();
}

// An untaken reply's signal is taken back once, not before its time, and the next client is
// served its own.
TEST(PlainClient, AnUntakenReplysSignalIsTakenBackInItsTime)
{
    std::string two = WriteFixture("plain-taken-back.txt", "a b c");
    RunningServer server;
    {
        Helper left("plain-unwaited " + two);
        std::string line;
        ASSERT_TRUE(left.ReadLineWithin(ReplyWithinMs, &line) && line == "sent") << line;
    }
    // Seen in the log no sooner than the reply was given, so what is measured from here is never
    // longer than the wait itself; a loaded machine may see it late, hence the margin.
    ASSERT_TRUE(ServiceServed(1));
    DWORD replied = GetTickCount();
    ASSERT_TRUE(UntakenReplyTakenBack());
    DWORD takenBackAfter = GetTickCount() - replied;
    EXPECT_GE(takenBackAfter + 2000, UntakenReplyResetMs) << "taken back before its time";
    PlainClient plain(two);
    EXPECT_EQ(plain.Reply(), "2");
    ASSERT_TRUE(ServiceServed(2));
    Lines log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), UntakenReplyResetLine), 1);
    server.Stop();
}

// A stop takes back a reply that nobody took, and a service started on objects that a client
// kept open owes nobody a reply from before: its next plain client gets its own.
TEST(PlainClient, IsNeverToldAReplyFromBeforeTheServiceStarted)
{
    std::string two = WriteFixture("plain-after-restart.txt", "a b c");
    // Held across the restart, as any client holding the objects would hold them.
    HANDLE kept[2] = {};
    {
        RunningServer first;
        kept[0] = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, ClientRecvEventName);
        kept[1] = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, ClientRegionName);
        ASSERT_TRUE(kept[0] && kept[1]);
        Helper left("plain-unwaited " + two);
        std::string line;
        ASSERT_TRUE(left.ReadLineWithin(ReplyWithinMs, &line) && line == "sent") << line;
        ASSERT_TRUE(ServiceServed(1));
        ASSERT_TRUE(first.Stop()) << "stopped within the reply's time";
    }
    EXPECT_EQ(WaitForSingleObject(kept[0], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the stop left the reply signalled";
    {
        RunningServer second(false);
        PlainClient plain(two);
        EXPECT_EQ(plain.Reply(), "2");
        second.Stop();
    }
    // And a reply event found signalled, with nobody waiting, is reset at setup.
    ASSERT_TRUE(SetEvent(kept[0]));
    {
        RunningServer third(false);
        EXPECT_EQ(WaitForSingleObject(kept[0], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the setup left it signalled";
        PlainClient plain(two);
        EXPECT_EQ(plain.Reply(), "2");
        third.Stop();
    }
    CloseHandle(kept[0]);
    CloseHandle(kept[1]);
}

// A plain client killed while its request is in hand, and another that asks while that request
// is still served: the dead client's reply is not given (whoever waits now is not its client),
// the region keeps the newer request, and the newer client gets its own count.
TEST(PlainClient, GetsItsOwnCountWhenItAsksWhileADeadClientsRequestIsServed)
{
    std::string two = WriteFixture("plain-during-dead.txt", "a b c");
    GatedPipe pipe;
    RunningServer server;
    {
        PlainClient killed(pipe.name);
        ASSERT_TRUE(ServiceTook(pipe.name));
        TerminateProcess(killed.helper.process, 9);
        ASSERT_TRUE(killed.helper.Exited(5000));
    }
    PlainClient plain(two);
    pipe.Open();
    EXPECT_EQ(plain.Reply(), "2");
    ASSERT_TRUE(ServiceServed(2));
    Lines log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), ReplyWithheldLine), 1) << "the dead client's reply was given";
    server.Stop();
}
