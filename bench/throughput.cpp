// Counting throughput on a 1 GiB file in-process, and the size sweep through the service.
#include "bench.h"
#include "service_manager.h"
#include "disk_count_testing.h"
#include "request.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Block sizes of the raw read, from 64 KiB to 4 MiB: the limit is the best of them, or of the
// reads with two threads, where those are faster.
constexpr DWORD RawBlockSizes[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20};
constexpr DWORD TwoThreadBlockSizes[] = {256 << 10, 1 << 20};

HANDLE OpenForReading(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Reads file from its position for length bytes, or to its end when length is negative.
void ReadRaw(HANDLE file, char* block, DWORD blockSize, LONGLONG length)
{
    DWORD got = 0;
    for (LONGLONG left = length; length < 0 || left > 0; left -= got) {
        DWORD want = length < 0 || left >= blockSize ? blockSize : static_cast<DWORD>(left);
        if (!ReadFile(file, block, want, &got, nullptr) || got == 0)
            return;
    }
}

double RawRead(const std::string& path, DWORD blockSize)
{
    alignas(64) static char block[4 << 20];
    double start = Now();
    HANDLE file = OpenForReading(path);
    ReadRaw(file, block, blockSize, -1);
    CloseHandle(file);
    return Now() - start;
}

// The second half of a raw read with two threads: its own handle, its own buffer.
struct RawHalf {
    HANDLE go;
    HANDLE file;
    DWORD blockSize;
};

DWORD WINAPI ReadRawHalf(void* param)
{
    alignas(64) static char block[4 << 20];
    RawHalf* half = static_cast<RawHalf*>(param);
    WaitForSingleObject(half->go, INFINITE);
    ReadRaw(half->file, block, half->blockSize, -1);
    return 0;
}

// The raw read with two threads, each reading one half on its own handle. The second thread is
// made before the clock starts, as the service's is made once.
double RawReadTwoThreads(const std::string& path, DWORD blockSize)
{
    alignas(64) static char block[4 << 20];
    RawHalf half = {CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr, blockSize};
    HANDLE thread = CreateThread(nullptr, 0, ReadRawHalf, &half, 0, nullptr);
    double start = Now();
    HANDLE file = OpenForReading(path);
    half.file = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ, 0);
    LARGE_INTEGER size = {}, at = {};
    GetFileSizeEx(file, &size);
    at.QuadPart = size.QuadPart / 2 / blockSize * blockSize;
    SetFilePointerEx(half.file, at, nullptr, FILE_BEGIN);
    SetEvent(half.go);
    ReadRaw(file, block, blockSize, at.QuadPart);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(half.file);
    CloseHandle(file);
    double seconds = Now() - start;
    CloseHandle(thread);
    CloseHandle(half.go);
    return seconds;
}

// The service's routine as a request runs it: the open, the handle's check, the count.
double ServiceRoutine(const std::string& path, int64_t* spaces)
{
    double start = Now();
    Refusal refusal = NotRefused;
    CountRequestedFile(path.c_str(), spaces, &refusal);
    return Now() - start;
}

// The benchmark's own counter, as a worker has one, for the count's two ways called alone.
DiskCounter benchCounter;

CountResult InOneThread(HANDLE file, int64_t* spaces)
{
    return CountDiskFileInOneThread(&benchCounter, file, spaces);
}

CountResult InTwoHalves(HANDLE file, int64_t* spaces)
{
    return CountDiskFileInTwoHalves(&benchCounter, file, spaces);
}

// Another counting design on the same open.
double CountWith(CountResult (*count)(HANDLE, int64_t*), const std::string& path, int64_t* spaces)
{
    double start = Now();
    HANDLE file = OpenForReading(path);
    *spaces = 0;
    count(file, spaces);
    CloseHandle(file);
    return Now() - start;
}

// The whole file through one mapped view: no copy, but a page fault for every page.
double MappedView(const std::string& path, int64_t* spaces)
{
    double start = Now();
    *spaces = 0;
    HANDLE file = OpenForReading(path);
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
    Say("%-56s %10.3f %10.2f %12.2f\n", method, seconds, 1.0 / seconds, limit / seconds);
}

} // namespace

std::string ProcessorLine()
{
    char name[128] = "unknown processor";
    DWORD size = sizeof name;
    RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                 RRF_RT_REG_SZ, nullptr, name, &size);
    return std::string(name) + ", " + std::to_string(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) + " cores";
}

void Throughput(const std::string& path)
{
    // Best of ten, every method in turn in each round, so that a drift of the machine's speed
    // falls on all alike; the file is in the page cache after the first read. fgetc once.
    constexpr int Rounds = 10;
    RawRead(path, 1 << 20);
    double raw[std::size(RawBlockSizes)];
    double rawTwo[std::size(TwoThreadBlockSizes)];
    std::fill(std::begin(raw), std::end(raw), 1e9);
    std::fill(std::begin(rawTwo), std::end(rawTwo), 1e9);
    int64_t routineSpaces = 0, oneThreadSpaces = 0, readAheadSpaces = 0, mappedSpaces = 0, naiveSpaces = 0;
    double routine = 1e9, oneThread = 1e9, readAhead = 1e9, mapped = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        for (size_t k = 0; k < std::size(RawBlockSizes); ++k)
            raw[k] = std::min(raw[k], RawRead(path, RawBlockSizes[k]));
        for (size_t k = 0; k < std::size(TwoThreadBlockSizes); ++k)
            rawTwo[k] = std::min(rawTwo[k], RawReadTwoThreads(path, TwoThreadBlockSizes[k]));
        routine = std::min(routine, ServiceRoutine(path, &routineSpaces));
        oneThread = std::min(oneThread, CountWith(InOneThread, path, &oneThreadSpaces));
        readAhead = std::min(readAhead, CountWith(CountDiskFileReadAhead, path, &readAheadSpaces));
        mapped = std::min(mapped, MappedView(path, &mappedSpaces));
    }
    double slow = NaiveFgetc(path, &naiveSpaces);
    double limit = std::min(*std::min_element(std::begin(raw), std::end(raw)),
                            *std::min_element(std::begin(rawTwo), std::end(rawTwo)));
    Say("\nCounting a 1 GiB file in the page cache, in-process (best of %d; fgetc once)\n", Rounds);
    Say("%-56s %10s %10s %12s\n", "method", "seconds", "GiB/s", "vs the limit");
    char method[96];
    for (size_t k = 0; k < std::size(RawBlockSizes); ++k) {
        snprintf(method, sizeof method, "raw ReadFile, %lu KiB blocks%s", RawBlockSizes[k] >> 10,
                 raw[k] == limit ? " (limit)" : "");
        SayMethod(method, raw[k], limit);
    }
    for (size_t k = 0; k < std::size(TwoThreadBlockSizes); ++k) {
        snprintf(method, sizeof method, "raw ReadFile, 2 threads, own handles, %lu KiB%s", TwoThreadBlockSizes[k] >> 10,
                 rawTwo[k] == limit ? " (limit)" : "");
        SayMethod(method, rawTwo[k], limit);
    }
    snprintf(method, sizeof method, "service counting routine (two halves, %u KiB)", static_cast<unsigned>(CountBlockSize >> 10));
    SayMethod(method, routine, limit);
    snprintf(method, sizeof method, "  one thread, %u KiB blocks (below %u MiB)", static_cast<unsigned>(CountBlockSize >> 10),
             static_cast<unsigned>(TwoHalvesFrom >> 20));
    SayMethod(method, oneThread, limit);
    SayMethod("  replaced: 1 MiB blocks read ahead on a second thread", readAhead, limit);
    SayMethod("count through a mapped view", mapped, limit);
    SayMethod("naive fgetc text-mode loop", slow, limit);
    targetFigures.routineToLimit = limit / routine;
    targetFigures.routineToOneThread = oneThread / routine;
    targetFigures.routineToNaive = slow / routine;
    Say("routine: %.2f of the limit, %.2f x the one-thread routine, %.2f x the replaced read-ahead; %.0fx the naive loop\n",
        limit / routine, oneThread / routine, readAhead / routine, slow / routine);
    bool agree = routineSpaces == naiveSpaces && oneThreadSpaces == naiveSpaces && readAheadSpaces == naiveSpaces &&
                 mappedSpaces == naiveSpaces;
    Say("counts: routine %lld, one thread %lld, read ahead %lld, mapped view %lld, fgetc %lld: %s\n",
        static_cast<long long>(routineSpaces), static_cast<long long>(oneThreadSpaces),
        static_cast<long long>(readAheadSpaces), static_cast<long long>(mappedSpaces),
        static_cast<long long>(naiveSpaces), agree ? "agree" : "DIFFER");
}

void WhereTwoHalvesPay(const std::string& dir)
{
    // In-process, so that the round trip of a request does not hide a fraction of a millisecond.
    constexpr int Rounds = 50;
    Say("\nOne thread or two halves, in-process, best of %d, milliseconds (two halves from %u MiB)\n", Rounds,
        static_cast<unsigned>(TwoHalvesFrom >> 20));
    Say("%10s %14s %14s %10s\n", "MiB", "one thread", "two halves", "ratio");
    for (uint64_t mib : {1, 2, 4, 8, 16, 64}) {
        std::string path = MakeFile(dir, mib * MiB);
        int64_t spaces = 0;
        double one = 1e9, two = 1e9;
        for (int round = 0; round < Rounds; ++round) {
            one = std::min(one, CountWith(InOneThread, path, &spaces));
            two = std::min(two, CountWith(InTwoHalves, path, &spaces));
        }
        Say("%10llu %14.3f %14.3f %10.2f\n", static_cast<unsigned long long>(mib), one * 1e3, two * 1e3, one / two);
    }
}

int TimeOnce(ClientChannel* client, const char* mode, const std::string& path)
{
    double start = Now();
    if (strcmp(mode, "raw") == 0) {
        alignas(64) static char block[1 << 20];
        HANDLE file = OpenForReading(path);
        ReadRaw(file, block, sizeof block, -1);
        CloseHandle(file);
    } else {
        char reply[100];
        if (!Ask(client, path, reply, sizeof reply))
            return 1;
    }
    printf("%.4f\n", Now() - start);
    return 0;
}

void Sweep(ClientChannel* client, const std::string& dir, const char* sweepPath)
{
    ManagedService managed = {};
    DWORD pid = OpenInstalledService(&managed) ? QueryService(&managed).dwProcessId : 0;
    CloseService(&managed);
    HANDLE service = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    FILE* sweep = fopen(sweepPath, "w");
    // Best of twenty requests a size, the sizes in turn in each round, so that a drift of the
    // machine's speed falls on all alike: below 16 MiB a request is mostly its round trip, whose
    // noise would hide the count's own growth.
    constexpr int Rounds = 20;
    constexpr uint64_t SizesMiB[] = {1, 2, 4, 8, 16, 64, 256, 1024};
    std::string paths[std::size(SizesMiB)];
    double best[std::size(SizesMiB)];
    bool answered[std::size(SizesMiB)];
    // First the sizes in order, one request each, with the service's peak working set after each:
    // a peak that grows with the size would be a leak or a buffer sized by the file.
    uint64_t peakKiB[std::size(SizesMiB)];
    for (size_t k = 0; k < std::size(SizesMiB); ++k) {
        paths[k] = MakeFile(dir, SizesMiB[k] * MiB);
        RawRead(paths[k], 1 << 20);
        char reply[100];
        answered[k] = Ask(client, paths[k], reply, sizeof reply);
        PROCESS_MEMORY_COUNTERS memory = {};
        GetProcessMemoryInfo(service, &memory, sizeof memory);
        peakKiB[k] = memory.PeakWorkingSetSize / 1024;
        best[k] = 1e9;
    }
    // Each round starts one size further on, so that no size always follows the 1 GiB request,
    // which leaves the caches cold for the next one.
    for (int round = 0; round < Rounds; ++round) {
        for (size_t turn = 0; turn < std::size(SizesMiB); ++turn) {
            size_t k = (turn + static_cast<size_t>(round)) % std::size(SizesMiB);
            char reply[100];
            double start = Now();
            answered[k] = Ask(client, paths[k], reply, sizeof reply) && answered[k];
            best[k] = std::min(best[k], Now() - start);
        }
    }
    Say("\nRequests through the service, files in the page cache (best of %d, in turns)\n", Rounds);
    // Wine reports no private usage for another process; the working set shows the same thing.
    Say("%10s %12s %10s %16s\n", "MiB", "ms", "GiB/s", "peak WS KiB");
    for (size_t k = 0; k < std::size(SizesMiB); ++k) {
        uint64_t mib = SizesMiB[k];
        Say("%10llu %12.2f %10.2f %16llu%s\n", static_cast<unsigned long long>(mib), best[k] * 1e3, mib / 1024.0 / best[k],
            static_cast<unsigned long long>(peakKiB[k]), answered[k] ? "" : "  (no reply)");
        targetFigures.sweepGrows = targetFigures.sweepGrows && (k == 0 || best[k] > best[k - 1]);
        // From TwoHalvesFrom on, the second half's thread and block are in use: flat from there on
        // is what counts.
        if (mib * MiB >= TwoHalvesFrom) {
            targetFigures.leastPeakKiB = std::min(targetFigures.leastPeakKiB, peakKiB[k]);
            targetFigures.mostPeakKiB = std::max(targetFigures.mostPeakKiB, peakKiB[k]);
        }
        fprintf(sweep, "%llu %.6f %llu\n", static_cast<unsigned long long>(mib), best[k],
                static_cast<unsigned long long>(peakKiB[k]));
    }
    fclose(sweep);
    CloseHandle(service);
}
