// The count's own work per block: each counting kernel alone on a block in the cache, against a
// plain read of the same block, and on one thread after ReadFile's copy, against the copy alone.
#include "bench.h"
#include "count/disk_count.h"
#include "count/space_count.h"
#include "count/space_count_kernels.h"

#include <windows.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// CountKernelCost drives the measurements here: it loads one block of the file, runs timing rounds
// over the kernels and block sizes, then prints medians with their spread. Everything timed shares
// the Kernel signature, so a plain read or an empty function can take a count's place in the same
// loop. InCache repeats one block that stays put, while AfterTheCopy reads the whole file through
// a second buffer. Both buffers and the sink are static, so only one measurement may run at a
// time.
__attribute__((target("avx2"))) int64_t ReadEveryByte(const char* bytes, size_t size)
{
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    // Only whole 64-byte steps are read: a size of 100 would cover bytes 0 to 63 and leave out the
    // rest.
    for (size_t i = 0; i + 64 <= size; i += 64) {
        // The aligned load faults on an address that is not a multiple of 32.
        a = _mm256_or_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + i)));
        b = _mm256_or_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)));
    }
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_or_si256(a, b));
    // The result depends on every byte loaded, so the compiler cannot drop the reads; it is not a
    // count.
    return lanes[0] | lanes[1] | lanes[2] | lanes[3];
}

namespace {

constexpr int Repeats = 9;
constexpr int BlocksPerGiB = static_cast<int>((1 << 30) / CountBlockSize);

alignas(64) char kernelBlock[CountBlockSize];
// Must hold the largest entry of CopyBlockSizes, since AfterTheCopy reads up to blockSize bytes
// into it.
alignas(64) char copyBlock[1 << 20];
// A volatile store counts as a visible effect, which keeps the timed work from being optimised
// away.
volatile int64_t sink;

using Kernel = bool (*)(const char*, size_t, int64_t*);

bool PlainRead(const char* bytes, size_t size, int64_t* spaces)
{
    *spaces += ReadEveryByte(bytes, size);
    return false;
}

// Called through the same pointer as a real kernel, so the copy-alone timing carries the same loop
// and call cost.
bool NoWork(const char*, size_t, int64_t*)
{
    return false;
}

// Seconds for a GiB of the block in the cache, worked on by kernel.
double InCache(Kernel kernel)
{
    int64_t spaces = 0;
    double start = Now();
    // The kernel's return value is ignored, so all passes run even if it reports an end.
    for (int k = 0; k < BlocksPerGiB; ++k)
        kernel(kernelBlock, CountBlockSize, &spaces);
    double seconds = Now() - start;
    sink = spaces;
    return seconds;
}

// Seconds for the 1 GiB file read on one thread in blocks of blockSize, each worked on by kernel
// right after its copy.
double AfterTheCopy(const std::string& path, DWORD blockSize, Kernel kernel)
{
    int64_t spaces = 0;
    double start = Now();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so got ends the loop.
    while (ReadFile(file, copyBlock, blockSize, &got, nullptr) && got > 0)
        kernel(copyBlock, got, &spaces);
    CloseHandle(file);
    double seconds = Now() - start;
    sink = spaces;
    return seconds;
}

struct KernelLine {
    const char* what;
    Kernel kernel;
    // False keeps the kernel from being called, as its instructions would fault on this processor;
    // inCache then stays empty.
    bool available;
    std::vector<double> inCache;
};

constexpr DWORD CopyBlockSizes[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};

} // namespace

void CountKernelCost(const std::string& path)
{
    __builtin_cpu_init();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    ReadFile(file, kernelBlock, CountBlockSize, &got, nullptr);
    CloseHandle(file);
    KernelLine lines[] = {
        {"a plain read of every byte (the least a count reads)", PlainRead, __builtin_cpu_supports("avx2") != 0, {}},
        {"the count as the service picks it", CountSpacesBeforeCtrlZ, true, {}},
        {"  AVX-512BW kernel", CountAvx512, __builtin_cpu_supports("avx512bw") != 0, {}},
        {"  AVX2 kernel", CountAvx2, __builtin_cpu_supports("avx2") != 0, {}},
        {"  AVX2, 0x1A tested at every step (replaced)", CountAvx2Stepwise, __builtin_cpu_supports("avx2") != 0, {}},
        {"  SSE2 kernel", CountSse2, true, {}},
    };
    std::vector<double> copyAlone[std::size(CopyBlockSizes)], copyAndCount[std::size(CopyBlockSizes)];
    // Each round times everything once, so a drift in machine speed is shared among the lines.
    for (int r = 0; r < Repeats; ++r) {
        for (KernelLine& line : lines) {
            if (line.available)
                line.inCache.push_back(InCache(line.kernel));
        }
        for (size_t k = 0; k < std::size(CopyBlockSizes); ++k) {
            copyAlone[k].push_back(AfterTheCopy(path, CopyBlockSizes[k], NoWork));
            copyAndCount[k].push_back(AfterTheCopy(path, CopyBlockSizes[k], CountSpacesBeforeCtrlZ));
        }
    }
    Say("\nThe count's own work, one thread, seconds per GiB (median of %d, the spread beside)\n", Repeats);
    char heading[64];
    snprintf(heading, sizeof heading, "a %u KiB block in the cache, worked on by", static_cast<unsigned>(CountBlockSize >> 10));
    Say("%-56s %8s  %s\n", heading, "seconds", "(min, median, max)");
    for (KernelLine& line : lines) {
        // SpreadOf takes the first and last element, so it must not get the empty vector of a
        // skipped kernel.
        if (line.available)
            Say("%-56s %8.4f  %s\n", line.what, SpreadOf(line.inCache).median, SpreadText(SpreadOf(line.inCache), 4).c_str());
        else
            Say("%-56s %8s\n", line.what, "(not on this processor)");
    }
    Say("%-10s %16s %16s %8s  %s\n", "block", "ReadFile alone", "and the count", "ratio", "(min, median, max) of the two");
    for (size_t k = 0; k < std::size(CopyBlockSizes); ++k) {
        Spread alone = SpreadOf(copyAlone[k]), counted = SpreadOf(copyAndCount[k]);
        // Medians of 0.10 s alone and 0.12 s with the count print a ratio of 1.20.
        Say("%8luK %16.4f %16.4f %8.2f  %s %s%s\n", static_cast<unsigned long>(CopyBlockSizes[k] >> 10), alone.median,
            counted.median, counted.median / alone.median, SpreadText(alone, 4).c_str(), SpreadText(counted, 4).c_str(),
            CopyBlockSizes[k] == CountBlockSize ? "  (the service's block)" : "");
    }
}
