// Counting throughput on a 1 GiB file in-process, and the size sweep through the service.
#include "bench.h"
#include "service_manager.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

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

// Block sizes of the raw read, from 64 KiB to 4 MiB: the limit is the best of them.
constexpr DWORD RawBlockSizes[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20};

double RawRead(const std::string& path, DWORD blockSize)
{
    alignas(64) static char block[4 << 20];
    double start = Now();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    while (ReadFile(file, block, blockSize, &got, nullptr) && got > 0) {
    }
    CloseHandle(file);
    return Now() - start;
}

double ServiceRoutine(const std::string& path, int64_t* spaces)
{
    double start = Now();
    CountFileSpaces(path.c_str(), spaces);
    return Now() - start;
}

// The whole file through one mapped view: no copy, but a page fault for every page.
double MappedView(const std::string& path, int64_t* spaces)
{
    double start = Now();
    *spaces = 0;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const char* view = mapping ? static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (view) {
        CountSpacesBeforeCtrlZ(view, static_cast<size_t>(size.QuadPart), spaces);
        UnmapViewOfFile(view);
    } else {
        *spaces = -1;
    }
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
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

void SayMethod(const char* method, double seconds, double limit)
{
    Say("%-48s %10.3f %10.2f %12.2f\n", method, seconds, 1.0 / seconds, limit / seconds);
}

} // namespace

void Throughput(const std::string& path)
{
    // Best of ten, every method in turn in each round, so that a drift of the machine's speed
    // falls on all alike; the file is in the page cache after the first read. fgetc once.
    constexpr int Rounds = 10;
    RawRead(path, 1 << 20);
    double raw[std::size(RawBlockSizes)];
    std::fill(std::begin(raw), std::end(raw), 1e9);
    int64_t routineSpaces = 0, mappedSpaces = 0, naiveSpaces = 0;
    double routine = 1e9, mapped = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        for (size_t k = 0; k < std::size(RawBlockSizes); ++k)
            raw[k] = std::min(raw[k], RawRead(path, RawBlockSizes[k]));
        routine = std::min(routine, ServiceRoutine(path, &routineSpaces));
        mapped = std::min(mapped, MappedView(path, &mappedSpaces));
    }
    double slow = NaiveFgetc(path, &naiveSpaces);
    double limit = *std::min_element(std::begin(raw), std::end(raw));
    double ownBlock = 1e9;
    Say("\nCounting a 1 GiB file in the page cache, in-process (best of %d; fgetc once)\n", Rounds);
    Say("%-48s %10s %10s %12s\n", "method", "seconds", "GiB/s", "vs best raw");
    for (size_t k = 0; k < std::size(RawBlockSizes); ++k) {
        char method[64];
        snprintf(method, sizeof method, "raw ReadFile, %lu KiB blocks%s", RawBlockSizes[k] >> 10,
                 raw[k] == limit ? " (limit)" : "");
        SayMethod(method, raw[k], limit);
        if (RawBlockSizes[k] == ReadAheadBlockSize)
            ownBlock = raw[k];
    }
    char method[64];
    snprintf(method, sizeof method, "service counting routine (%u KiB, read ahead)",
             static_cast<unsigned>(ReadAheadBlockSize >> 10));
    SayMethod(method, routine, limit);
    SayMethod("count through a mapped view", mapped, limit);
    SayMethod("naive fgetc text-mode loop", slow, limit);
    targetFigures.routineToLimit = limit / routine;
    targetFigures.routineToNaive = slow / routine;
    Say("routine: %.2f of the best raw read, %.2f of the raw read of its own block size; %.0fx the naive loop\n",
        limit / routine, ownBlock / routine, slow / routine);
    Say("counts: routine %lld, mapped view %lld, fgetc %lld: %s\n", static_cast<long long>(routineSpaces),
        static_cast<long long>(mappedSpaces), static_cast<long long>(naiveSpaces),
        routineSpaces == naiveSpaces && mappedSpaces == naiveSpaces ? "agree" : "DIFFER");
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
        RawRead(path, 1 << 20);
        char reply[100];
        double start = Now();
        bool ok = Ask(client, path, reply, sizeof reply);
        double seconds = Now() - start;
        PROCESS_MEMORY_COUNTERS memory = {};
        GetProcessMemoryInfo(service, &memory, sizeof memory);
        Say("%10llu %10.4f %10.2f %16llu %16llu%s\n", static_cast<unsigned long long>(mib), seconds,
            mib / 1024.0 / seconds, static_cast<unsigned long long>(memory.PeakWorkingSetSize / 1024),
            static_cast<unsigned long long>(memory.WorkingSetSize / 1024), ok ? "" : "  (no reply)");
        // From 4 MiB on the service reads ahead into its two fixed 1 MiB buffers on a second
        // thread: flat from there on is what counts.
        if (mib >= 4) {
            targetFigures.leastPeakKiB = std::min<uint64_t>(targetFigures.leastPeakKiB, memory.PeakWorkingSetSize / 1024);
            targetFigures.mostPeakKiB = std::max<uint64_t>(targetFigures.mostPeakKiB, memory.PeakWorkingSetSize / 1024);
        }
        fprintf(sweep, "%llu %.6f %llu\n", static_cast<unsigned long long>(mib), seconds,
                static_cast<unsigned long long>(memory.PeakWorkingSetSize / 1024));
    }
    fclose(sweep);
    CloseHandle(service);
}
