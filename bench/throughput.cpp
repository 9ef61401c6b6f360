// Counting throughput on a 1 GiB file in-process, and the size sweep through the service.
#include "bench.h"
#include "service_manager.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>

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

namespace {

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

} // namespace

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

void Sweep(ClientChannel* client, const std::string& dir, const char* sweepPath)
{
    ManagedService managed = {};
    DWORD pid = OpenInstalledService(&managed) ? QueryService(&managed).dwProcessId : 0;
    CloseService(&managed);
    HANDLE service = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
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
