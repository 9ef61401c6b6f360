// korvel_bench DIR TABLE SWEEP: measures, with the service running under the service manager,
//   - a 1 GiB file in the page cache read raw with ReadFile (the limit), counted by the service's
//     routine in-process, and counted by a naive fgetc text-mode loop;
//   - requests through the service for files of 1 MiB to 1 GiB, with the service's memory after each;
//   - the round trip of small-file requests next to a bare two-event ping-pong between two processes,
//     and next to the same ping-pong with a request's log lines and count done by the partner.
// Prints a table, writes it to TABLE and the sweep to SWEEP (size, seconds, service memory).
// korvel_bench pong MODE ROUNDS PATH: the ping-pong partner it starts itself.

#include "client_channel.h"
#include "log.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int RoundTrips = 3000;
constexpr uint64_t MiB = 1 << 20;

FILE* table = nullptr;

// The figures the targets are checked against, gathered for the summary at the end.
struct Figures {
    double routineToLimit = 0;
    double routineToNaive = 0;
    uint64_t leastPeakKiB = UINT64_MAX;
    uint64_t mostPeakKiB = 0;
    double roundTripToBudgetIdle = 0;
    double roundTripToBudgetBusy = 0;
} figures;

void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stdout);
    fflush(stdout);
    if (table)
        fputs(line, table);
}

double Now()
{
    static LARGE_INTEGER frequency = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A file of text (spaces, words, CR LF) of the given size, made once.
std::string MakeFile(const std::string& dir, uint64_t size)
{
    std::string path = dir + "\\text-" + std::to_string(size / MiB) + "MiB.txt";
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
        (static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow) == size)
        return path;
    static char block[MiB];
    uint32_t seed = 1;
    for (char& c : block) {
        seed = seed * 1664525u + 1013904223u;
        c = "abc def ghi\r\n  jk"[(seed >> 24) % 18];
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    for (uint64_t left = size; left > 0;) {
        DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(left, sizeof block));
        DWORD written = 0;
        WriteFile(file, block, chunk, &written, nullptr);
        left -= written;
    }
    CloseHandle(file);
    return path;
}

double RawRead(const std::string& path)
{
    static char block[MiB];
    double start = Now();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    uint64_t total = 0;
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0)
        total += got;
    CloseHandle(file);
    return Now() - start;
}

double ServiceRoutine(const std::string& path, int64_t* spaces)
{
    double start = Now();
    CountFileSpaces(path.c_str(), spaces);
    return Now() - start;
}

double NaiveFgetc(const std::string& path, int64_t* spaces)
{
    double start = Now();
    FILE* file = fopen(path.c_str(), "rt");
    *spaces = 0;
    for (int c; (c = fgetc(file)) != EOF;)
        *spaces += c == ' ';
    fclose(file);
    return Now() - start;
}

void Throughput(const std::string& path)
{
    const double gib = 1.0;
    // Best of ten for the fast two, taken in turns; the file is in the page cache after the first.
    RawRead(path);
    int64_t fast = 0, naive = 0;
    double limit = 1e9, routine = 1e9;
    for (int run = 0; run < 10; ++run) {
        limit = std::min(limit, RawRead(path));
        routine = std::min(routine, ServiceRoutine(path, &fast));
    }
    double slow = NaiveFgetc(path, &naive);
    Say("\nCounting a 1 GiB file in the page cache, in-process (best of 10; fgetc once)\n");
    Say("%-32s %10s %10s %14s\n", "method", "seconds", "GiB/s", "vs raw read");
    Say("%-32s %10.3f %10.2f %14.2f\n", "raw ReadFile, 1 MiB (limit)", limit, gib / limit, 1.0);
    Say("%-32s %10.3f %10.2f %14.2f\n", "service counting routine", routine, gib / routine, limit / routine);
    Say("%-32s %10.3f %10.2f %14.3f\n", "naive fgetc text-mode loop", slow, gib / slow, limit / slow);
    figures.routineToLimit = limit / routine;
    figures.routineToNaive = slow / routine;
    Say("routine / naive speed: %.0fx; counts %s (%lld)\n", slow / routine,
        fast == naive ? "agree" : "DIFFER", static_cast<long long>(fast));
}

DWORD ServicePid()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, "Korvel service", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (service)
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status.dwProcessId;
}

bool Ask(ClientChannel* client, const std::string& path, char* reply, size_t size)
{
    return ExchangeRequest(client, path.c_str(), reply, size, 120000) == ClientOk;
}

void Sweep(ClientChannel* client, const std::string& dir, const char* sweepPath)
{
    HANDLE service = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ServicePid());
    FILE* sweep = fopen(sweepPath, "w");
    Say("\nRequests through the service, files in the page cache\n");
    // Wine reports no private usage for another process; the working set shows the same thing.
    Say("%10s %10s %10s %16s %16s\n", "MiB", "seconds", "GiB/s", "peak WS KiB", "WS KiB");
    for (uint64_t mib = 1; mib <= 1024; mib *= 4) {
        std::string path = MakeFile(dir, mib * MiB);
        RawRead(path);
        char reply[100];
        double start = Now();
        bool ok = Ask(client, path, reply, sizeof reply);
        double seconds = Now() - start;
        PROCESS_MEMORY_COUNTERS memory = {};
        GetProcessMemoryInfo(service, &memory, sizeof memory);
        Say("%10llu %10.4f %10.2f %16llu %16llu%s\n", static_cast<unsigned long long>(mib), seconds,
            mib / 1024.0 / seconds, static_cast<unsigned long long>(memory.PeakWorkingSetSize / 1024),
            static_cast<unsigned long long>(memory.WorkingSetSize / 1024), ok ? "" : "  (no reply)");
        figures.leastPeakKiB = std::min<uint64_t>(figures.leastPeakKiB, memory.PeakWorkingSetSize / 1024);
        figures.mostPeakKiB = std::max<uint64_t>(figures.mostPeakKiB, memory.PeakWorkingSetSize / 1024);
        fprintf(sweep, "%llu %.6f %llu\n", static_cast<unsigned long long>(mib), seconds,
                static_cast<unsigned long long>(memory.PeakWorkingSetSize / 1024));
    }
    fclose(sweep);
    CloseHandle(service);
}

// The partner of the ping-pong, started by the bench as "pong MODE ROUNDS PATH". It answers each
// ping, like the service answers a request, after doing a request's work in the service's order:
//   bare    nothing;
//   logged  the request's five log lines, four before the answer and "WaitClient..." after;
//   served  the same, with the count of PATH where the service counts the file.
enum class PartnerWork { Bare, Logged, Served };
constexpr const char* PartnerModes[] = {"bare", "logged", "served"};

PartnerWork PartnerWorkNamed(const char* mode)
{
    for (int i = 0; i < 3; ++i) {
        if (strcmp(mode, PartnerModes[i]) == 0)
            return static_cast<PartnerWork>(i);
    }
    return PartnerWork::Bare;
}

std::string EventName(const char* kind, const char* mode)
{
    return std::string("Local\\korvel-bench-") + kind + "-" + mode;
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
            WriteLog("korvel_bench: Get data!");
            WriteLog(path);
            int64_t spaces = 0;
            if (work == PartnerWork::Served)
                CountFileSpaces(path, &spaces);
            WriteLog("korvel_bench: (Server): file:C:\\korvel-bench\\small.txt, spaces = 5\n");
            WriteLog("korvel_bench: Send responce!");
        }
        SetEvent(pong);
        if (work != PartnerWork::Bare)
            WriteLog("korvel_bench: WaitClient...");
    }
    return 0;
}

// Each exchange is timed in blocks taken in turns with the others, so that a drift of the
// machine's speed during the run falls on all of them alike.
constexpr int Blocks = 10;

// Long enough for the other side's last log line after its answer.
constexpr DWORD IdlePauseMs = 3;

// Microseconds of each round. Idle rounds come after a pause, so the other side has long gone back
// to waiting, as it has for a client that asks now and then; back to back, the other side's work
// after its answer falls into the next round.
struct RoundTimes {
    std::vector<double> idle, busy;
};

template <class Exchange>
void TimeBlock(DWORD pauseMs, std::vector<double>* micros, Exchange exchange)
{
    for (int i = 0; i < RoundTrips / Blocks; ++i) {
        if (pauseMs)
            Sleep(pauseMs);
        double start = Now();
        exchange();
        micros->push_back((Now() - start) * 1e6);
    }
}

template <class Exchange>
void TimeBlocks(RoundTimes* times, Exchange exchange)
{
    TimeBlock(IdlePauseMs, &times->idle, exchange);
    TimeBlock(0, &times->busy, exchange);
}

double Median(std::vector<double>* micros)
{
    std::sort(micros->begin(), micros->end());
    return (*micros)[micros->size() / 2];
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

void SayRound(const char* what, RoundTimes* times)
{
    Say("%-44s %9.1f %9.1f %9.1f %9.1f\n", what, Median(&times->idle), P99(&times->idle),
        Median(&times->busy), P99(&times->busy));
}

void RoundTrip(ClientChannel* client, const std::string& dir)
{
    std::string small = dir + "\\small.txt";
    if (FILE* file = fopen(small.c_str(), "w")) {
        fputs("a few words and some spaces\n", file);
        fclose(file);
    }
    Partner partners[3];
    for (int i = 0; i < 3; ++i) {
        StartPartner(&partners[i], static_cast<PartnerWork>(i), small);
        PingPong(partners[i]); // a partner's start-up is not a round trip
    }

    // The service's round trip is the protocol's own exchange; the client library adds the turn
    // among clients (a mutex) and the reset of a stale reply, measured apart.
    auto request = [&] {
        memcpy(client->view, small.c_str(), small.size() + 1);
        SetEvent(client->sendEvent);
        WaitForSingleObject(client->recvEvent, 120000);
    };
    char reply[100];
    RoundTimes service, library, partnerTimes[3];
    for (int block = 0; block < Blocks; ++block) {
        TimeBlocks(&service, request);
        TimeBlock(IdlePauseMs, &library.idle, [&] { Ask(client, small, reply, sizeof reply); });
        for (int i = 0; i < 3; ++i)
            TimeBlocks(&partnerTimes[i], [&] { PingPong(partners[i]); });
    }
    for (Partner& partner : partners)
        EndPartner(&partner);

    RoundTimes& bare = partnerTimes[0];
    RoundTimes& logged = partnerTimes[1];
    RoundTimes& served = partnerTimes[2];
    Say("\nRound trips of a small-file request, %d each, microseconds; idle: %lu ms pause before each\n",
        RoundTrips, static_cast<unsigned long>(IdlePauseMs));
    Say("%-44s %9s %9s %9s %9s\n", "exchange", "idle", "idle p99", "busy", "busy p99");
    SayRound("service request", &service);
    Say("%-44s %9.1f %9.1f\n", "service request through the client library", Median(&library.idle),
        P99(&library.idle));
    SayRound("bare two-event ping-pong", &bare);
    SayRound("ping-pong + the request's 5 log lines", &logged);
    SayRound("the same + the file's count (the request)", &served);
    figures.roundTripToBudgetIdle = Median(&service.idle) / Median(&logged.idle);
    figures.roundTripToBudgetBusy = Median(&service.busy) / Median(&logged.busy);
    Say("service / (ping-pong + log lines): %.2f idle, %.2f busy; the log lines cost %.1f us idle\n",
        figures.roundTripToBudgetIdle, figures.roundTripToBudgetBusy,
        Median(&logged.idle) - Median(&bare.idle));
    Say("service / the request's work done by the partner: %.2f idle, %.2f busy\n",
        Median(&service.idle) / Median(&served.idle), Median(&service.busy) / Median(&served.busy));
}

const char* Verdict(bool holds)
{
    return holds ? "holds" : "missed";
}

// One line a target: its figure from this run and whether it holds. Figures only: nothing fails.
void SayTargets()
{
    char figure[64];
    Say("\nTargets, this run\n");
    snprintf(figure, sizeof figure, "%.2f", figures.routineToLimit);
    Say("%-46s %-24s %s\n", "counting >= 0.90 x the raw read", figure, Verdict(figures.routineToLimit >= 0.90));
    snprintf(figure, sizeof figure, "%.0fx", figures.routineToNaive);
    Say("%-46s %-24s %s\n", "counting >= 100 x the naive fgetc loop", figure, Verdict(figures.routineToNaive >= 100));
    // The service's buffers are fixed: a working set that grows with the file would be a leak or
    // a heap buffer. 1 MiB of slack is far below the 1 GiB that the sweep's files grow by.
    uint64_t growth = figures.mostPeakKiB - figures.leastPeakKiB;
    snprintf(figure, sizeof figure, "+%llu KiB, 1 MiB..1 GiB", static_cast<unsigned long long>(growth));
    Say("%-46s %-24s %s\n", "service peak memory flat in the file size", figure, Verdict(growth < 1024));
    snprintf(figure, sizeof figure, "%.2f idle, %.2f busy", figures.roundTripToBudgetIdle,
             figures.roundTripToBudgetBusy);
    Say("%-46s %-24s %s\n", "round trip <= ping-pong + the log lines", figure,
        Verdict(figures.roundTripToBudgetIdle <= 1.0 && figures.roundTripToBudgetBusy <= 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "pong") == 0)
        return Pong(argv[2], atoi(argv[3]), argv[4]);
    if (argc != 4) {
        fprintf(stderr, "usage: korvel_bench DIR TABLE SWEEP\n");
        return 2;
    }
    std::string dir = argv[1];
    CreateDirectoryA(dir.c_str(), nullptr);
    table = fopen(argv[2], "w");

    ClientChannel client;
    DWORD error = 0;
    if (OpenClientChannel(&client, &error) != ClientOk) {
        fprintf(stderr, "korvel_bench: the service is not running (error %lu)\n", error);
        return 1;
    }
    Throughput(MakeFile(dir, 1024 * MiB));
    Sweep(&client, dir, argv[3]);
    RoundTrip(&client, dir);
    SayTargets();
    CloseClientChannel(&client);
    fclose(table);
    return 0;
}
