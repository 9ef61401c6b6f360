// Counting throughput on a 1 GiB file in-process, and the size sweep through the service.
#include "bench.h"
#include "service_manager.h"
#include "disk_count_testing.h"
#include "worker_pool.h"
#include "space_count.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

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

// Block sizes of the raw read, from 64 KiB to 4 MiB, each tried with 1, 2, 4 and so on threads up
// to the machine's processors: the limit is the best of them.
constexpr DWORD RawBlockSizes[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20};
constexpr DWORD LargestRawBlock = 4 << 20;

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

// One reader of a raw read with several threads: its own handle, its own buffer, its own part.
struct RawReader {
    HANDLE go;
    HANDLE thread;
    HANDLE file;
    DWORD blockSize;
    LONGLONG length;
    std::vector<char> block;
};

DWORD WINAPI ReadRawPart(void* param)
{
    RawReader* reader = static_cast<RawReader*>(param);
    WaitForSingleObject(reader->go, INFINITE);
    ReadRaw(reader->file, reader->block.data(), reader->blockSize, reader->length);
    return 0;
}

// The thread counts of the raw-read table: 1, 2, 4 and so on, and the machine's processors.
std::vector<int> RawThreadCounts()
{
    int processors = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    std::vector<int> counts;
    for (int n = 1; n < processors; n *= 2)
        counts.push_back(n);
    counts.push_back(processors);
    return counts;
}

// The file read raw by threads threads at once, each reading its part on its own handle, as the
// count's parts do. The other threads are made before the clock starts, as the count's are made
// once; the calling thread reads the first part.
double RawRead(const std::string& path, DWORD blockSize, int threads = 1)
{
    alignas(64) static char block[LargestRawBlock];
    static std::vector<RawReader> readers;
    if (readers.size() < static_cast<size_t>(threads))
        readers.resize(threads);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int k = 1; k < threads; ++k) {
        readers[k].block.resize(LargestRawBlock);
        readers[k].go = go;
        readers[k].blockSize = blockSize;
        readers[k].thread = CreateThread(nullptr, 0, ReadRawPart, &readers[k], 0, nullptr);
    }
    double start = Now();
    HANDLE file = OpenForReading(path);
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    LONGLONG part = size.QuadPart / threads / blockSize * blockSize;
    for (int k = 1; k < threads; ++k) {
        readers[k].file = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ, 0);
        LARGE_INTEGER at;
        at.QuadPart = k * part;
        SetFilePointerEx(readers[k].file, at, nullptr, FILE_BEGIN);
        readers[k].length = k == threads - 1 ? -1 : part;
    }
    SetEvent(go);
    ReadRaw(file, block, blockSize, threads == 1 ? -1 : part);
    for (int k = 1; k < threads; ++k) {
        WaitForSingleObject(readers[k].thread, INFINITE);
        CloseHandle(readers[k].file);
    }
    CloseHandle(file);
    double seconds = Now() - start;
    for (int k = 1; k < threads; ++k)
        CloseHandle(readers[k].thread);
    CloseHandle(go);
    return seconds;
}

// The service's routine as a request runs it: the open, the handle's check, the count.
double ServiceRoutine(const std::string& path, int64_t* spaces)
{
    double start = Now();
    Refusal refusal = NotRefused;
    FinishFileWork(StartFileWork(path.c_str()), spaces, &refusal);
    return Now() - start;
}

// The benchmark's own counter, as a worker has one, for the count in a given number of parts.
DiskCounter benchCounter;

CountResult InOneThread(HANDLE file, int64_t* spaces)
{
    return CountDiskFileInParts(&benchCounter, file, 1, spaces);
}

CountResult InTwoHalves(HANDLE file, int64_t* spaces)
{
    return CountDiskFileInParts(&benchCounter, file, 2, spaces);
}

// The parts as a request's count chooses them, by the file's size.
CountResult AsTheServiceDoes(HANDLE file, int64_t* spaces)
{
    PrepareDiskCounter(&benchCounter, CountPartsForThisMachine());
    return CountDiskFile(&benchCounter, nullptr, file, spaces);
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

uint64_t AllPartsFrom()
{
    uint64_t paying = static_cast<uint64_t>(CountPartsForThisMachine()) * PartLeastSize;
    return paying > PartsFrom ? paying : PartsFrom;
}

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
    const std::vector<int> threadCounts = RawThreadCounts();
    const size_t blockKinds = std::size(RawBlockSizes);
    RawRead(path, 1 << 20);
    std::vector<double> raw(threadCounts.size() * blockKinds, 1e9); // [thread count][block size]
    int64_t routineSpaces = 0, oneThreadSpaces = 0, halvesSpaces = 0, readAheadSpaces = 0, mappedSpaces = 0,
            naiveSpaces = 0;
    double routine = 1e9, oneThread = 1e9, halves = 1e9, readAhead = 1e9, mapped = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        for (size_t t = 0; t < threadCounts.size(); ++t) {
            for (size_t k = 0; k < blockKinds; ++k)
                raw[t * blockKinds + k] = std::min(raw[t * blockKinds + k], RawRead(path, RawBlockSizes[k], threadCounts[t]));
        }
        routine = std::min(routine, ServiceRoutine(path, &routineSpaces));
        oneThread = std::min(oneThread, CountWith(InOneThread, path, &oneThreadSpaces));
        halves = std::min(halves, CountWith(InTwoHalves, path, &halvesSpaces));
        readAhead = std::min(readAhead, CountWith(CountDiskFileReadAhead, path, &readAheadSpaces));
        mapped = std::min(mapped, MappedView(path, &mappedSpaces));
    }
    double slow = NaiveFgetc(path, &naiveSpaces);
    double limit = *std::min_element(raw.begin(), raw.end());
    double twoThreads = 1e9;
    Say("\nThe 1 GiB file in the page cache read raw with ReadFile, each thread its own handle and part, "
        "seconds (best of %d)\n", Rounds);
    Say("%8s", "threads");
    for (DWORD blockSize : RawBlockSizes)
        Say(" %8luK", static_cast<unsigned long>(blockSize >> 10));
    Say("\n");
    for (size_t t = 0; t < threadCounts.size(); ++t) {
        Say("%8d", threadCounts[t]);
        for (size_t k = 0; k < blockKinds; ++k) {
            double seconds = raw[t * blockKinds + k];
            Say(" %8.3f%s", seconds, seconds == limit ? "*" : " ");
            if (threadCounts[t] == 2)
                twoThreads = std::min(twoThreads, seconds);
        }
        Say("\n");
    }
    Say("(* the limit: the best of them)\n");

    Say("\nCounting a 1 GiB file in the page cache, in-process (best of %d; fgetc once)\n", Rounds);
    Say("%-56s %10s %10s %12s\n", "method", "seconds", "GiB/s", "vs the limit");
    SayMethod("raw ReadFile, the best of the table (the limit)", limit, limit);
    if (twoThreads < 1e9)
        SayMethod("raw ReadFile, 2 threads, the best block (the limit before)", twoThreads, limit);
    char method[96];
    snprintf(method, sizeof method, "service counting routine (%d parts, %u KiB blocks)",
             CountPartsFor(1 << 30, CountPartsForThisMachine()), static_cast<unsigned>(CountBlockSize >> 10));
    SayMethod(method, routine, limit);
    snprintf(method, sizeof method, "  one thread, %u KiB blocks (below %u MiB)", static_cast<unsigned>(CountBlockSize >> 10),
             static_cast<unsigned>(PartsFrom >> 20));
    SayMethod(method, oneThread, limit);
    SayMethod("  replaced: two halves on two threads", halves, limit);
    SayMethod("  replaced: 1 MiB blocks read ahead on a second thread", readAhead, limit);
    SayMethod("count through a mapped view", mapped, limit);
    SayMethod("naive fgetc text-mode loop", slow, limit);
    targetFigures.routineToLimit = limit / routine;
    targetFigures.routineToOneThread = oneThread / routine;
    targetFigures.routineToNaive = slow / routine;
    Say("routine: %.2f of the limit, %.2f x the one-thread routine, %.2f x the replaced two halves; %.0fx the naive loop\n",
        limit / routine, oneThread / routine, halves / routine, slow / routine);
    bool agree = routineSpaces == naiveSpaces && oneThreadSpaces == naiveSpaces && halvesSpaces == naiveSpaces &&
                 readAheadSpaces == naiveSpaces && mappedSpaces == naiveSpaces;
    Say("counts: routine %lld, one thread %lld, two halves %lld, read ahead %lld, mapped view %lld, fgetc %lld: %s\n",
        static_cast<long long>(routineSpaces), static_cast<long long>(oneThreadSpaces), static_cast<long long>(halvesSpaces),
        static_cast<long long>(readAheadSpaces), static_cast<long long>(mappedSpaces),
        static_cast<long long>(naiveSpaces), agree ? "agree" : "DIFFER");
}

void WherePartsPay(const std::string& dir, const char* partsPath)
{
    // In-process, so that the round trip of a request does not hide a fraction of a millisecond.
    // The counts in 1, 2, 4 and so on parts up to the machine's, and the service's own choice.
    constexpr int Rounds = 50;
    std::vector<int> partCounts;
    for (int parts = 1; parts < CountPartsForThisMachine(); parts *= 2)
        partCounts.push_back(parts);
    partCounts.push_back(CountPartsForThisMachine());
    Say("\nA file counted in parts, in-process, best of %d, milliseconds (the service: parts from %u MiB, each at "
        "least %u MiB; 1 part is one thread, 2 the replaced two halves)\n", Rounds, static_cast<unsigned>(PartsFrom >> 20),
        static_cast<unsigned>(PartLeastSize >> 20));
    Say("%10s", "MiB");
    for (int parts : partCounts)
        Say(" %8d", parts);
    Say(" %10s %8s\n", "service", "parts");
    // For the sweep's picture: size, then milliseconds in two halves and as the service counts.
    FILE* data = partsPath ? fopen(partsPath, "w") : nullptr;
    for (uint64_t mib : {1, 2, 4, 8, 16, 32, 64, 128, 256, 1024}) {
        std::string path = MakeFile(dir, mib * MiB);
        int64_t spaces = 0;
        std::vector<double> best(partCounts.size(), 1e9);
        double service = 1e9;
        for (int round = 0; round < Rounds; ++round) {
            for (size_t k = 0; k < partCounts.size(); ++k) {
                double start = Now();
                HANDLE file = OpenForReading(path);
                CountDiskFileInParts(&benchCounter, file, partCounts[k], &spaces);
                CloseHandle(file);
                best[k] = std::min(best[k], Now() - start);
            }
            service = std::min(service, CountWith(AsTheServiceDoes, path, &spaces));
        }
        Say("%10llu", static_cast<unsigned long long>(mib));
        for (double seconds : best)
            Say(" %8.3f", seconds * 1e3);
        Say(" %10.3f %8d\n", service * 1e3, CountPartsFor(static_cast<int64_t>(mib * MiB), CountPartsForThisMachine()));
        if (data)
            fprintf(data, "%llu %.6f %.6f\n", static_cast<unsigned long long>(mib), best[1] * 1e3, service * 1e3);
    }
    if (data)
        fclose(data);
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
        // From AllPartsFrom on, every part's thread and block are in use: flat from there on is
        // what counts.
        if (mib * MiB >= AllPartsFrom()) {
            targetFigures.leastPeakKiB = std::min(targetFigures.leastPeakKiB, peakKiB[k]);
            targetFigures.mostPeakKiB = std::max(targetFigures.mostPeakKiB, peakKiB[k]);
        }
        fprintf(sweep, "%llu %.6f %llu\n", static_cast<unsigned long long>(mib), best[k],
                static_cast<unsigned long long>(peakKiB[k]));
    }
    fclose(sweep);
    CloseHandle(service);
}
