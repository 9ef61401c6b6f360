// korvel_bench DIR TABLE SWEEP: measures, with the service running under the service manager,
//   - a 1 GiB file in the page cache read raw with ReadFile (the limit), counted by the service's
//     routine in-process, and counted by a naive fgetc text-mode loop;
//   - requests through the service for files of 1 MiB to 1 GiB, with the service's memory after each;
//   - the round trip of small-file requests next to a bare two-event ping-pong between two processes.
// Prints a table, writes it to TABLE and the sweep to SWEEP (size, seconds, service memory).
// korvel_bench pong: the ping-pong partner it starts itself.

#include "client_channel.h"
#include "log.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char PingName[] = "Local\\korvel-bench-ping";
constexpr char PongName[] = "Local\\korvel-bench-pong";
constexpr int RoundTrips = 3000;
constexpr uint64_t MiB = 1 << 20;

FILE* table = nullptr;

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
    // Best of five for the fast two, taken in turns; the file is in the page cache after the first.
    RawRead(path);
    int64_t fast = 0, naive = 0;
    double limit = 1e9, routine = 1e9;
    for (int run = 0; run < 5; ++run) {
        limit = std::min(limit, RawRead(path));
        routine = std::min(routine, ServiceRoutine(path, &fast));
    }
    double slow = NaiveFgetc(path, &naive);
    Say("\nCounting a 1 GiB file in the page cache, in-process (best of 5; fgetc once)\n");
    Say("%-32s %10s %10s %14s\n", "method", "seconds", "GiB/s", "vs raw read");
    Say("%-32s %10.3f %10.2f %14.2f\n", "raw ReadFile, 1 MiB (limit)", limit, gib / limit, 1.0);
    Say("%-32s %10.3f %10.2f %14.2f\n", "service counting routine", routine, gib / routine, limit / routine);
    Say("%-32s %10.3f %10.2f %14.3f\n", "naive fgetc text-mode loop", slow, gib / slow, limit / slow);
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
        fprintf(sweep, "%llu %.6f %llu\n", static_cast<unsigned long long>(mib), seconds,
                static_cast<unsigned long long>(memory.PeakWorkingSetSize / 1024));
    }
    fclose(sweep);
    CloseHandle(service);
}

void Percentiles(const char* what, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    Say("%-34s %10.1f %10.1f\n", what, micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

int Pong()
{
    HANDLE ping = OpenEventA(SYNCHRONIZE, FALSE, PingName);
    HANDLE pong = OpenEventA(EVENT_MODIFY_STATE, FALSE, PongName);
    if (!ping || !pong)
        return 1;
    for (int i = 0; i < RoundTrips + 10; ++i) {
        if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0)
            return 1;
        SetEvent(pong);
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
    // The service's round trip is the protocol's own exchange; the client library adds the turn
    // among clients (a mutex) and the reset of a stale reply, measured apart.
    std::vector<double> service, library, bare;
    char reply[100];
    for (int i = 0; i < RoundTrips; ++i) {
        double start = Now();
        memcpy(client->view, small.c_str(), small.size() + 1);
        SetEvent(client->sendEvent);
        WaitForSingleObject(client->recvEvent, 120000);
        service.push_back((Now() - start) * 1e6);
    }
    for (int i = 0; i < RoundTrips; ++i) {
        double start = Now();
        Ask(client, small, reply, sizeof reply);
        library.push_back((Now() - start) * 1e6);
    }

    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, PingName);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, PongName);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string commandLine = std::string("\"") + self + "\" pong";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION partner = {};
    CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &partner);
    for (int i = 0; i < RoundTrips + 10; ++i) {
        double start = Now();
        SetEvent(ping);
        WaitForSingleObject(pong, 10000);
        if (i >= 10) // the partner's start-up is not a round trip
            bare.push_back((Now() - start) * 1e6);
    }
    WaitForSingleObject(partner.hProcess, 10000);
    CloseHandle(partner.hProcess);
    CloseHandle(partner.hThread);

    // What the log lines of one request cost: it writes five ("Get data!", the path, its result,
    // "Send responce!", "WaitClient...").
    std::vector<double> logLine;
    for (int i = 0; i < RoundTrips; ++i) {
        double start = Now();
        WriteLog("korvel_bench: one log line of a request's size");
        logLine.push_back((Now() - start) * 1e6);
    }

    // And what the request's own file work costs: open, type check, read, close.
    std::vector<double> count;
    for (int i = 0; i < RoundTrips; ++i) {
        int64_t spaces = 0;
        count.push_back(ServiceRoutine(small, &spaces) * 1e6);
    }

    Say("\nRound trips, %d each, microseconds\n", RoundTrips);
    Say("%-34s %10s %10s\n", "exchange", "median", "p99");
    Percentiles("service request, small file", service);
    Percentiles("the same through the client library", library);
    Percentiles("bare two-event ping-pong", bare);
    Percentiles("one log line", logLine);
    Percentiles("counting the small file", count);
    double budget = bare[bare.size() / 2] + 5 * logLine[logLine.size() / 2];
    Say("budget: ping-pong + 5 log lines = %.1f us; with the file's own count %.1f us (medians)\n",
        budget, budget + count[count.size() / 2]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "pong") == 0)
        return Pong();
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
    CloseClientChannel(&client);
    fclose(table);
    return 0;
}
