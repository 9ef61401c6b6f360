// Round trips of small-file requests through the service, beside partner processes that answer a
// ping as the service answers a request, doing none, some or all of a request's work.
#include "bench.h"
#include "log.h"
#include "plain_exchange.h"
#include "count/disk_count.h"
#include "workers/worker_pool_testing.h"
#include "protocol.h"
#include "request.h"
#include "workers/worker_pool.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr int RoundTrips = 3000;

// The partner of the ping-pong, started by the bench as "pong MODE ROUNDS PATH". It answers each
// ping, like the service answers a request, after doing a request's work in the service's order:
//   bare    nothing;
//   logged  the request's five log lines, four before the answer and "WaitClient..." after;
//   floor   the work no request can leave out: the log lines, and a bare open, read and close of
//           the file;
//   served  the request's whole work as the service does it: its log lines, and the path judged,
//           the file opened as the session's user, checked, counted and closed, by the service's
//           own ServeRequest;
//   asked   the same, and the drive's type asked of the mount manager first (GetDriveTypeA), as
//           the service did before each open until the opened handle's device judged the drive;
//   inline  the same work with no worker: the file work on the partner's own thread, which no
//           request may do, since a call that never returns would hold it;
//   early   the same, the worker started on the file work before the first log line, as the
//           service does when a request was already waiting for it, and did for every request.
enum class PartnerWork { Bare, Logged, Floor, Served, Asked, Inline, Early };
constexpr const char* PartnerModes[] = {"bare", "logged", "floor", "served", "asked", "inline", "early"};
constexpr int PartnerKinds = static_cast<int>(std::size(PartnerModes));

PartnerWork PartnerWorkNamed(const char* mode)
{
    for (int i = 0; i < PartnerKinds; ++i) {
        if (strcmp(mode, PartnerModes[i]) == 0)
            return static_cast<PartnerWork>(i);
    }
    return PartnerWork::Bare;
}

std::string EventName(const char* kind, const char* mode)
{
    return std::string("Local\\korvel-bench-") + kind + "-" + mode;
}

// Each exchange is timed in blocks taken in turns with the others, so that a drift of the
// machine's speed during the run falls on all of them alike.
constexpr int Blocks = 10;

// Long enough for the other side's last log line after its answer.
constexpr DWORD IdlePauseMs = 3;

// Microseconds of each round. Idle rounds come after a pause, so the other side has long gone back
// to waiting, as it has for a client that asks now and then; back to back, the other side's work
// after its answer falls into the next round.
// Each block's median is kept too: two exchanges timed in the same block met the same machine, so
// a ratio of theirs is taken block by block, and judged on the median of the blocks.
struct RoundTimes {
    std::vector<double> idle, busy;
    std::vector<double> idleBlocks, busyBlocks;
};

template <class Exchange>
void TimeBlock(DWORD pauseMs, std::vector<double>* micros, std::vector<double>* blockMedians, Exchange exchange)
{
    std::vector<double> block;
    for (int i = 0; i < RoundTrips / Blocks; ++i) {
        if (pauseMs)
            Sleep(pauseMs);
        double start = Now();
        exchange();
        block.push_back((Now() - start) * 1e6);
    }
    micros->insert(micros->end(), block.begin(), block.end());
    blockMedians->push_back(Median(&block));
}

template <class Exchange>
void TimeBlocks(RoundTimes* times, Exchange exchange)
{
    TimeBlock(IdlePauseMs, &times->idle, &times->idleBlocks, exchange);
    TimeBlock(0, &times->busy, &times->busyBlocks, exchange);
}

// The ratio of two exchanges block by block: the median of the blocks, with their spread.
Spread BlockRatios(const std::vector<double>& over, const std::vector<double>& under)
{
    std::vector<double> ratios;
    for (size_t b = 0; b < over.size() && b < under.size(); ++b)
        ratios.push_back(over[b] / under[b]);
    return SpreadOf(ratios);
}

double P99(std::vector<double>* micros)
{
    std::sort(micros->begin(), micros->end());
    return (*micros)[micros->size() * 99 / 100];
}

struct Partner {
    HANDLE ping = nullptr;
    HANDLE pong = nullptr;
    PROCESS_INFORMATION process = {};
};

void StartPartner(Partner* partner, PartnerWork work, const std::string& path)
{
    const char* mode = PartnerModes[static_cast<int>(work)];
    partner->ping = CreateEventA(nullptr, FALSE, FALSE, EventName("ping", mode).c_str());
    partner->pong = CreateEventA(nullptr, FALSE, FALSE, EventName("pong", mode).c_str());
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string commandLine = std::string("\"") + self + "\" pong " + mode + " " +
                              std::to_string(2 * RoundTrips + 1) + " \"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                   &partner->process);
}

void PingPong(const Partner& partner)
{
    SetEvent(partner.ping);
    WaitForSingleObject(partner.pong, 60000);
}

void EndPartner(Partner* partner)
{
    WaitForSingleObject(partner->process.hProcess, 60000);
    CloseHandle(partner->process.hProcess);
    CloseHandle(partner->process.hThread);
    CloseHandle(partner->ping);
    CloseHandle(partner->pong);
}

// The open, read and close that any count of the file needs.
void ReadBare(const char* path)
{
    static char block[CountBlockSize];
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
    }
    CloseHandle(file);
}

// A log line as the writer wrote it before it checked that the file is the log itself: a plain
// open-or-create that follows links and waits for oplocks, the end, the write, the close.
void WriteReplacedLogLine(const char* line)
{
    HANDLE file = CreateFileA(LogFilePath, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
    CloseHandle(file);
}

// One log line, in-process, as written now and as the replaced writer wrote it, in turns.
void LogLines()
{
    constexpr int Lines = 2000;
    std::vector<double> now, replaced;
    for (int block = 0; block < Blocks; ++block) {
        for (int i = 0; i < Lines / Blocks; ++i) {
            double start = Now();
            WriteLog("korvel_bench: a log line");
            now.push_back((Now() - start) * 1e6);
            start = Now();
            WriteReplacedLogLine("korvel_bench: a log line, replaced writer\r\n");
            replaced.push_back((Now() - start) * 1e6);
        }
    }
    Say("\nOne log line, in-process, %d each, microseconds\n", Lines);
    Say("%-44s %9s %9s\n", "writer", "median", "p99");
    Say("%-44s %9.1f %9.1f\n", "the log's own, checked that it is the log", Median(&now), P99(&now));
    Say("%-44s %9.1f %9.1f\n", "a plain open-or-create (replaced)", Median(&replaced), P99(&replaced));
}

void SayRound(const char* what, RoundTimes* times)
{
    Say("%-44s %9.1f %9.1f %9.1f %9.1f\n", what, Median(&times->idle), P99(&times->idle),
        Median(&times->busy), P99(&times->busy));
}

} // namespace

bool Ask(ClientChannel* client, const std::string& path, char* reply, size_t size)
{
    return ExchangeRequest(client, path.c_str(), reply, size, 120000) == ClientOk;
}

int Pong(const char* mode, int rounds, const char* path)
{
    PartnerWork work = PartnerWorkNamed(mode);
    HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, EventName("ping", mode).c_str());
    HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName("pong", mode).c_str());
    if (!ping || !pong)
        return 1;
    for (int i = 0; i < rounds; ++i) {
        if (WaitForSingleObject(ping, 600000) != WAIT_OBJECT_0)
            return 1;
        if (work != PartnerWork::Bare) {
            Worker* started = work == PartnerWork::Early ? StartFileWork(path) : nullptr;
            WriteLog("korvel_bench: Get data!");
            LogRequestPath(path);
            char reply[MessageSize];
            if (work == PartnerWork::Asked) {
                char root[] = {path[0], ':', '\\', '\0'};
                GetDriveTypeA(root);
            }
            if (work == PartnerWork::Served || work == PartnerWork::Asked || work == PartnerWork::Early)
                ServeRequest(path, started, reply);
            else {
                if (work == PartnerWork::Floor)
                    ReadBare(path);
                if (work == PartnerWork::Inline) {
                    int64_t spaces = 0;
                    Refusal refusal = NotRefused;
                    DoFileWorkOnThisThread(path, &spaces, &refusal);
                }
                WriteLog("korvel_bench: (Server): file:C:\\korvel-bench\\small.txt, spaces = 5\n");
            }
            WriteLog("korvel_bench: Send responce!");
        }
        SetEvent(pong);
        if (work != PartnerWork::Bare)
            WriteLog("korvel_bench: WaitClient...");
    }
    return 0;
}

void RoundTrip(ClientChannel* client, const std::string& dir)
{
    std::string small = dir + "\\small.txt";
    if (FILE* file = fopen(small.c_str(), "w")) {
        fputs("a few words and some spaces\n", file);
        fclose(file);
    }
    Partner partners[PartnerKinds];
    for (int i = 0; i < PartnerKinds; ++i) {
        StartPartner(&partners[i], static_cast<PartnerWork>(i), small);
        PingPong(partners[i]); // a partner's start-up is not a round trip
    }

    // The service's round trip is the protocol's own exchange; the client library adds the turn
    // among clients (a mutex) and its request's number, measured apart.
    PlainChannel plain;
    if (!OpenPlainChannel(&plain))
        Say("the plain exchange's objects cannot be opened (error %lu)\n", GetLastError());
    char plainReply[RegionSize];
    auto request = [&] {
        SendPlainRequest(&plain, small.c_str());
        ReadPlainReply(&plain, 120000, plainReply, sizeof plainReply);
    };
    (void)client; // the client library's own line is the client calls' (ClientCalls)
    RoundTimes service, partnerTimes[PartnerKinds];
    for (int block = 0; block < Blocks; ++block) {
        TimeBlocks(&service, request);
        for (int i = 0; i < PartnerKinds; ++i)
            TimeBlocks(&partnerTimes[i], [&] { PingPong(partners[i]); });
    }
    for (Partner& partner : partners)
        EndPartner(&partner);
    ClosePlainChannel(&plain);

    RoundTimes& bare = partnerTimes[0];
    RoundTimes& logged = partnerTimes[1];
    RoundTimes& floor = partnerTimes[2];
    RoundTimes& served = partnerTimes[3];
    RoundTimes& asked = partnerTimes[4];
    RoundTimes& inlineWork = partnerTimes[5];
    RoundTimes& early = partnerTimes[6];
    Say("\nRound trips of a small-file request, %d each, microseconds; idle: %lu ms pause before each\n",
        RoundTrips, static_cast<unsigned long>(IdlePauseMs));
    Say("%-44s %9s %9s %9s %9s\n", "exchange", "idle", "idle p99", "busy", "busy p99");
    SayRound("service request", &service);
    SayRound("bare two-event ping-pong", &bare);
    SayRound("ping-pong + the request's 5 log lines", &logged);
    SayRound("floor: + a bare open, read and close", &floor);
    SayRound("partner doing the request's whole work", &served);
    SayRound("the same, the drive asked first (replaced)", &asked);
    SayRound("the same on its own thread, no worker", &inlineWork);
    SayRound("the same, the work started before the log", &early);
    // The target: the work is mandated, so the service may cost at most 5% more than a partner
    // process doing the same work; the ping-pong and the log lines' cost are information. Each
    // ratio is taken in each of the blocks and judged on their median, the spread beside it.
    Spread partnerIdle = BlockRatios(service.idleBlocks, served.idleBlocks);
    Spread partnerBusy = BlockRatios(service.busyBlocks, served.busyBlocks);
    targetFigures.roundTripToPartnerIdle = partnerIdle.median;
    targetFigures.roundTripToPartnerBusy = partnerBusy.median;
    Say("service / partner doing the same work, block by block: %.2f idle %s, %.2f busy %s (medians of %d blocks)\n",
        partnerIdle.median, SpreadText(partnerIdle, 2).c_str(), partnerBusy.median,
        SpreadText(partnerBusy, 2).c_str(), Blocks);
    // The second target: what a request costs beyond the work that it cannot leave out.
    Spread floorIdle = BlockRatios(service.idleBlocks, floor.idleBlocks);
    Spread floorBusy = BlockRatios(service.busyBlocks, floor.busyBlocks);
    targetFigures.requestToFloorIdle = floorIdle.median;
    targetFigures.requestToFloorBusy = floorBusy.median;
    Say("service / the floor, block by block: %.2f idle %s, %.2f busy %s (medians of %d blocks)\n", floorIdle.median,
        SpreadText(floorIdle, 2).c_str(), floorBusy.median, SpreadText(floorBusy, 2).c_str(), Blocks);
    LogLines();
    RequestSteps(small);
    Say("information: the log lines cost %.1f us idle; the bare open, read and close %.1f us; the request's "
        "own judgement, user check, open, count and close %.1f us\n",
        Median(&logged.idle) - Median(&bare.idle), Median(&floor.idle) - Median(&logged.idle),
        Median(&served.idle) - Median(&logged.idle));
    Say("information: in a round trip, the handover to a worker and back costs %.1f us idle, %.1f busy (the "
        "partner with a worker, against the same work on its own thread)\n",
        Median(&served.idle) - Median(&inlineWork.idle), Median(&served.busy) - Median(&inlineWork.busy));
    Say("information: the file work started before the log lines changes a round trip by %+.1f us idle, %+.1f busy; "
        "the service starts it so only for a request that was already waiting\n",
        Median(&early.idle) - Median(&served.idle), Median(&early.busy) - Median(&served.busy));
}
