// Counting throughput on a 1 GiB file in-process, and the size sweep through the service.
#include "bench.h"
#include "service_manager.h"
#include "count/disk_count_testing.h"
#include "workers/worker_pool.h"
#include "workers/worker_pool_testing.h"
#include "count/space_count.h"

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

volatile int64_t everyByteSink;

// Reads file from its position for length bytes, or to its end when length is negative; with
// everyByte, reads every byte of each block once after its copy, as any count must.
void ReadRaw(HANDLE file, char* block, DWORD blockSize, LONGLONG length, bool everyByte)
{
    DWORD got = 0;
    int64_t read = 0;
    for (LONGLONG left = length; length < 0 || left > 0; left -= got) {
        DWORD want = length < 0 || left >= blockSize ? blockSize : static_cast<DWORD>(left);
        if (!ReadFile(file, block, want, &got, nullptr) || got == 0)
            break;
        if (everyByte)
            read |= ReadEveryByte(block, got);
    }
    everyByteSink = read;
}

// One reader of a raw read with several threads: its own handle, its own buffer, its own part.
struct RawReader {
    HANDLE go;
    HANDLE thread;
    HANDLE file;
    DWORD blockSize;
    LONGLONG length;
    bool everyByte;
    std::vector<char> memory;
    char* block; // in memory, aligned for the vector loads
};

DWORD WINAPI ReadRawPart(void* param)
{
    RawReader* reader = static_cast<RawReader*>(param);
    WaitForSingleObject(reader->go, INFINITE);
    ReadRaw(reader->file, reader->block, reader->blockSize, reader->length, reader->everyByte);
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
// once; the calling thread reads the first part. everyByte: each block's bytes read once after
// its copy (ReadRaw).
double RawRead(const std::string& path, DWORD blockSize, int threads = 1, bool everyByte = false)
{
    alignas(64) static char block[LargestRawBlock];
    static std::vector<RawReader> readers;
    if (readers.size() < static_cast<size_t>(threads))
        readers.resize(threads);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int k = 1; k < threads; ++k) {
        readers[k].memory.resize(LargestRawBlock + 64);
        readers[k].block = readers[k].memory.data() + (-reinterpret_cast<uintptr_t>(readers[k].memory.data()) & 63);
        readers[k].go = go;
        readers[k].blockSize = blockSize;
        readers[k].everyByte = everyByte;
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
    ReadRaw(file, block, blockSize, threads == 1 ? -1 : part, everyByte);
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

// The routine's file work on the calling thread, acting as the session's user, with no worker.
double RoutineOnThisThread(const std::string& path, int64_t* spaces)
{
    double start = Now();
    Refusal refusal = NotRefused;
    DoFileWorkOnThisThread(path.c_str(), spaces, &refusal);
    return Now() - start;
}

// The benchmark's own counter, as a worker has one, for the count on a given number of threads.
DiskCounter benchCounter;

CountResult InOneThread(HANDLE file, int64_t* spaces)
{
    return CountDiskFileOnThreads(&benchCounter, file, 1, spaces);
}

// The threads as a request's count chooses them, by the file's size, each read after a seek.
CountResult AsTheServiceDoes(HANDLE file, int64_t* spaces)
{
    PrepareDiskCounter(&benchCounter, PartsForThisMachine());
    return CountDiskFile(&benchCounter, nullptr, file, spaces);
}

// The replaced choice of threads: one for each of the machine's processors, whatever the process
// may run on.
CountResult OnTheMachinesProcessors(HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    int processors = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    return CountDiskFileOnThreads(&benchCounter, file, PartsForFileSize(size.QuadPart, std::min(processors, MaxCountParts)),
                                  spaces);
}

// The replaced longest run, 16 MiB, on the threads the service picks.
constexpr int ReplacedMostRunBlocks = static_cast<int>((16 << 20) / CountBlockSize);
CountResult WithRunsOf16MiB(HANDLE file, int64_t* spaces)
{
    benchCounter.mostRunBlocks = ReplacedMostRunBlocks;
    CountResult result = AsTheServiceDoes(file, spaces);
    benchCounter.mostRunBlocks = 0;
    return result;
}

// The same, with a work's progress kept, as a worker keeps it.
WorkProgress benchProgress;
CountResult WithProgress(HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    return CountDiskFileOnThreads(&benchCounter, file, PartsForFileSize(size.QuadPart, PartsForThisMachine()), spaces, false,
                                &benchProgress);
}

// The same threads, each read naming its offset instead of following a seek.
CountResult ReadsAtAnOffset(HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    return CountDiskFileOnThreads(&benchCounter, file, PartsForFileSize(size.QuadPart, PartsForThisMachine()), spaces, true);
}

CountResult InStaticParts(HANDLE file, int64_t* spaces)
{
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    return CountDiskFileInStaticParts(file, PartsForFileSize(size.QuadPart, PartsForThisMachine()), spaces);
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

void SayMethod(const char* method, std::vector<double> seconds, double limit)
{
    Spread spread = SpreadOf(seconds);
    Say("%-58s %8.3f %8.2f %8.2f  %s\n", method, spread.median, 1.0 / spread.median, limit / spread.median,
        SpreadText(spread).c_str());
}

} // namespace

uint64_t AllPartsFrom()
{
    uint64_t paying = static_cast<uint64_t>(PartsForThisMachine()) * PartLeastSize;
    return paying > PartsFrom ? paying : PartsFrom;
}

std::string ProcessorLine()
{
    char name[128] = "unknown processor";
    DWORD size = sizeof name;
    RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                 RRF_RT_REG_SZ, nullptr, name, &size);
    // The processors the process may run on beside the machine's: a run held to fewer (taskset
    // under Wine) counts on fewer threads.
    return std::string(name) + ", " + std::to_string(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) + " cores, " +
           std::to_string(ProcessorsForThisProcess()) + " of them for this process";
}

void Throughput(const std::string& path)
{
    // Ten repeats, every method in turn in each round, so that a drift of the machine's speed
    // falls on all alike; the file is in the page cache after the first read. Each figure is the
    // median of its repeats, the spread beside it: on a shared machine the best of them says what
    // a lucky run can do, the median what a run does. fgetc once.
    constexpr int Rounds = 10;
    const std::vector<int> threadCounts = RawThreadCounts();
    const size_t blockKinds = std::size(RawBlockSizes);
    RawRead(path, 1 << 20);
    std::vector<std::vector<double>> raw(threadCounts.size() * blockKinds); // [thread count][block size]
    // The count's floor: the same reads, each block's bytes then read once, as any count must
    // (where the processor has AVX2, which the plain read uses).
    const bool floorMeasured = __builtin_cpu_supports("avx2") != 0;
    std::vector<std::vector<double>> floor(raw.size());
    struct Method {
        const char* what;
        CountResult (*count)(HANDLE, int64_t*); // nullptr: the routine through a worker
        std::vector<double> seconds;
        int64_t spaces;
    };
    char routineLine[96], oneThreadLine[96];
    snprintf(routineLine, sizeof routineLine, "service counting routine (%d threads share runs of %u-%u MiB)",
             PartsForFileSize(1 << 30, PartsForThisMachine()), static_cast<unsigned>(CountRunSize >> 20),
             static_cast<unsigned>(MostRunBlocks * CountBlockSize >> 20));
    snprintf(oneThreadLine, sizeof oneThreadLine, "  one thread, %u KiB blocks (below %u MiB)",
             static_cast<unsigned>(CountBlockSize >> 10), static_cast<unsigned>(PartsFrom >> 20));
    Method methods[] = {
        {routineLine, nullptr, {}, 0},
        {"  the routine's work on this thread, no worker", nullptr, {}, 0},
        {"  the same in-process, no worker, reads after a seek", AsTheServiceDoes, {}, 0},
        {"  the same, each read at its offset (OVERLAPPED)", ReadsAtAnOffset, {}, 0},
        {"  in-process, with the work's progress kept", WithProgress, {}, 0},
        {oneThreadLine, InOneThread, {}, 0},
        {"  replaced: parts fixed before the count, one a thread", InStaticParts, {}, 0},
        {"  replaced: a thread for each of the machine's processors", OnTheMachinesProcessors, {}, 0},
        {"  replaced: runs of at most 16 MiB", WithRunsOf16MiB, {}, 0},
        {"  replaced: 1 MiB blocks read ahead on a second thread", CountDiskFileReadAhead, {}, 0},
        {"count through a mapped view", nullptr, {}, 0},
    };
    Method& routine = methods[0];
    Method& onThisThread = methods[1];
    Method& oneThread = methods[5];
    Method& staticParts = methods[6];
    Method& mapped = methods[std::size(methods) - 1];
    uint32_t shuffle = 7;
    for (int round = 0; round < Rounds; ++round) {
        for (size_t t = 0; t < threadCounts.size(); ++t) {
            for (size_t k = 0; k < blockKinds; ++k) {
                raw[t * blockKinds + k].push_back(RawRead(path, RawBlockSizes[k], threadCounts[t]));
                if (floorMeasured)
                    floor[t * blockKinds + k].push_back(RawRead(path, RawBlockSizes[k], threadCounts[t], true));
            }
        }
        // The counts in a new order each round, so that none always follows the same one; the
        // mapped view last, before the next round's raw reads, since its unmapping of a whole GiB
        // slows whatever comes right after it.
        size_t order[std::size(methods) - 1];
        for (size_t k = 0; k < std::size(order); ++k)
            order[k] = k;
        for (size_t k = std::size(order) - 1; k > 0; --k) {
            shuffle = shuffle * 1664525u + 1013904223u;
            std::swap(order[k], order[(shuffle >> 8) % (k + 1)]);
        }
        for (size_t turn = 0; turn < std::size(methods); ++turn) {
            Method& method = turn < std::size(order) ? methods[order[turn]] : mapped;
            if (&method == &routine)
                method.seconds.push_back(ServiceRoutine(path, &method.spaces));
            else if (&method == &onThisThread)
                method.seconds.push_back(RoutineOnThisThread(path, &method.spaces));
            else if (&method == &mapped)
                method.seconds.push_back(MappedView(path, &method.spaces));
            else
                method.seconds.push_back(CountWith(method.count, path, &method.spaces));
        }
    }
    int64_t naiveSpaces = 0;
    double slow = NaiveFgetc(path, &naiveSpaces);
    std::vector<double> rawMedians;
    for (std::vector<double>& cell : raw)
        rawMedians.push_back(SpreadOf(cell).median);
    size_t best = static_cast<size_t>(std::min_element(rawMedians.begin(), rawMedians.end()) - rawMedians.begin());
    double limit = rawMedians[best];
    Say("\nThe 1 GiB file in the page cache read raw with ReadFile, each thread its own handle and part, seconds "
        "(median of %d)\n", Rounds);
    Say("%8s", "threads");
    for (DWORD blockSize : RawBlockSizes)
        Say(" %8luK", static_cast<unsigned long>(blockSize >> 10));
    Say("\n");
    size_t bestTwo = 0;
    for (size_t t = 0; t < threadCounts.size(); ++t) {
        Say("%8d", threadCounts[t]);
        for (size_t k = 0; k < blockKinds; ++k) {
            size_t cell = t * blockKinds + k;
            Say(" %8.3f%s", rawMedians[cell], cell == best ? "*" : " ");
            if (threadCounts[t] == 2 && (bestTwo == 0 || rawMedians[cell] < rawMedians[bestTwo]))
                bestTwo = cell;
        }
        Say("\n");
    }
    Say("(* the limit: the best median of them; its repeats %s)\n", SpreadText(SpreadOf(raw[best])).c_str());

    Say("\nCounting a 1 GiB file in the page cache, in-process (median of %d, the spread beside; fgetc once)\n", Rounds);
    Say("%-58s %8s %8s %8s  %s\n", "method", "seconds", "GiB/s", "/ limit", "(min, median, max)");
    SayMethod("raw ReadFile, the best of the table (the limit)", raw[best], limit);
    if (bestTwo != 0)
        SayMethod("raw ReadFile, 2 threads, the best block (the limit before)", raw[bestTwo], limit);
    double floorSeconds = 0;
    if (floorMeasured) {
        size_t bestFloor = 0;
        for (size_t cell = 0; cell < floor.size(); ++cell) {
            if (SpreadOf(floor[cell]).median < SpreadOf(floor[bestFloor]).median)
                bestFloor = cell;
        }
        char floorLine[96];
        snprintf(floorLine, sizeof floorLine, "the floor: each block's bytes read once too (%d x %luK)",
                 threadCounts[bestFloor / blockKinds], static_cast<unsigned long>(RawBlockSizes[bestFloor % blockKinds] >> 10));
        SayMethod(floorLine, floor[bestFloor], limit);
        floorSeconds = SpreadOf(floor[bestFloor]).median;
    }
    for (Method& method : methods)
        SayMethod(method.what, method.seconds, limit);
    Say("%-58s %8.3f %8.2f %8.2f\n", "naive fgetc text-mode loop", slow, 1.0 / slow, limit / slow);
    double routineSeconds = SpreadOf(routine.seconds).median;
    targetFigures.routineToLimit = limit / routineSeconds;
    targetFigures.routineToOneThread = SpreadOf(oneThread.seconds).median / routineSeconds;
    targetFigures.routineToNaive = slow / routineSeconds;
    targetFigures.floorToLimit = floorSeconds > 0 ? limit / floorSeconds : 0;
    Say("routine: %.2f of the limit, %.2f x the one-thread routine, %.2f x the replaced fixed parts; %.0fx the naive "
        "loop (medians)\n", targetFigures.routineToLimit, targetFigures.routineToOneThread,
        SpreadOf(staticParts.seconds).median / routineSeconds, targetFigures.routineToNaive);
    if (floorSeconds > 0)
        Say("routine: %.2f of its floor, which is %.2f of the limit\n", floorSeconds / routineSeconds,
            targetFigures.floorToLimit);
    bool agree = true;
    Say("counts:");
    for (Method& method : methods) {
        agree = agree && method.spaces == naiveSpaces;
        Say(" %lld", static_cast<long long>(method.spaces));
    }
    Say(", fgetc %lld: %s\n", static_cast<long long>(naiveSpaces), agree ? "agree" : "DIFFER");
}

void WherePartsPay(const std::string& dir, const char* partsPath)
{
    // In-process, so that the round trip of a request does not hide a fraction of a millisecond.
    // The counts on 1, 2, 4 and so on threads up to the machine's, the service's own choice, and
    // the fixed parts it replaced at the same number of threads.
    constexpr int Rounds = 30;
    std::vector<int> partCounts;
    for (int parts = 1; parts < PartsForThisMachine(); parts *= 2)
        partCounts.push_back(parts);
    partCounts.push_back(PartsForThisMachine());
    Say("\nA file counted on threads that share it, in-process, median of %d, milliseconds (the service: 2 threads "
        "from %u MiB, one more for each further %u MiB; 'fixed': the replaced fixed parts, on the service's threads)\n",
        Rounds, static_cast<unsigned>(PartsFrom >> 20), static_cast<unsigned>(PartLeastSize >> 20));
    Say("%10s", "MiB");
    for (int parts : partCounts)
        Say(" %8d", parts);
    Say(" %10s %8s %8s\n", "service", "threads", "fixed");
    // For the sweep's picture: size, then milliseconds in the replaced fixed parts and as the service counts.
    FILE* data = partsPath ? fopen(partsPath, "w") : nullptr;
    for (uint64_t mib : {1, 2, 4, 8, 16, 32, 64, 128, 256, 1024}) {
        std::string path = MakeFile(dir, mib * MiB);
        int64_t spaces = 0;
        std::vector<std::vector<double>> times(partCounts.size());
        std::vector<double> service, fixed;
        for (int round = 0; round < (mib < 1024 ? Rounds : Rounds / 3); ++round) {
            for (size_t k = 0; k < partCounts.size(); ++k) {
                double start = Now();
                HANDLE file = OpenForReading(path);
                CountDiskFileOnThreads(&benchCounter, file, partCounts[k], &spaces);
                CloseHandle(file);
                times[k].push_back(Now() - start);
            }
            service.push_back(CountWith(AsTheServiceDoes, path, &spaces));
            fixed.push_back(CountWith(InStaticParts, path, &spaces));
        }
        Say("%10llu", static_cast<unsigned long long>(mib));
        for (std::vector<double>& seconds : times)
            Say(" %8.3f", Median(&seconds) * 1e3);
        double serviceMs = Median(&service) * 1e3, fixedMs = Median(&fixed) * 1e3;
        Say(" %10.3f %8d %8.3f\n", serviceMs, PartsForFileSize(static_cast<int64_t>(mib * MiB), PartsForThisMachine()),
            fixedMs);
        if (data)
            fprintf(data, "%llu %.6f %.6f\n", static_cast<unsigned long long>(mib), fixedMs, serviceMs);
    }
    if (data)
        fclose(data);
}

int TimeOnce(ClientChannel* client, const char* mode, const std::string& path)
{
    double start = Now();
    int64_t spaces = 0;
    if (strcmp(mode, "raw") == 0) {
        alignas(64) static char block[1 << 20];
        HANDLE file = OpenForReading(path);
        ReadRaw(file, block, sizeof block, -1, false);
        CloseHandle(file);
    } else if (strcmp(mode, "count") == 0) {
        CountWith(AsTheServiceDoes, path, &spaces);
    } else if (strcmp(mode, "count-16mib-runs") == 0) {
        CountWith(WithRunsOf16MiB, path, &spaces);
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
    // Twenty requests a size, the sizes in turn in each round, so that a drift of the machine's
    // speed falls on all alike; the median of each, the best beside it. Below PartsFrom a request
    // is mostly its round trip, whose noise is larger than the count's own growth there (1 MiB
    // more is about 0.05 ms of a 1 ms request), so the growth is judged from PartsFrom on.
    constexpr int Rounds = 20;
    constexpr uint64_t SizesMiB[] = {1, 2, 4, 8, 16, 64, 256, 1024};
    std::string paths[std::size(SizesMiB)];
    double best[std::size(SizesMiB)];
    std::vector<double> times[std::size(SizesMiB)];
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
            times[k].push_back(Now() - start);
        }
    }
    Say("\nRequests through the service, files in the page cache (%d each, in turns: the median, the best beside)\n",
        Rounds);
    // Wine reports no private usage for another process; the working set shows the same thing.
    Say("%10s %12s %10s %10s %16s\n", "MiB", "ms", "best ms", "GiB/s", "peak WS KiB");
    double median[std::size(SizesMiB)];
    for (size_t k = 0; k < std::size(SizesMiB); ++k) {
        uint64_t mib = SizesMiB[k];
        median[k] = Median(&times[k]);
        Say("%10llu %12.2f %10.2f %10.2f %16llu%s\n", static_cast<unsigned long long>(mib), median[k] * 1e3,
            best[k] * 1e3, mib / 1024.0 / median[k], static_cast<unsigned long long>(peakKiB[k]),
            answered[k] ? "" : "  (no reply)");
        if (k > 0 && mib * MiB > PartsFrom)
            targetFigures.sweepGrows = targetFigures.sweepGrows && median[k] > median[k - 1];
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
