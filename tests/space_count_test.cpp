// The block and vector counting must give exactly what the C runtime's text mode gives when the
// file is read one character at a time.
#include "count/disk_count.h"
#include "count/disk_count_testing.h"
#include "workers/worker_pool.h"
#include "workers/call_watchdog.h"
#include "count/space_count_kernels.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The count of a request, without its log line and reply.
CountResult CountFileSpaces(const char* path, int64_t* spaces)
{
    Refusal refusal = NotRefused;
    return FinishFileWork(StartFileWork(path), spaces, &refusal);
}

// The count as a plain reader gets it: fgetc in text mode.
int64_t ReferenceCount(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rt");
    EXPECT_NE(file, nullptr) << path;
    int64_t spaces = 0;
    for (int c; file && (c = fgetc(file)) != EOF;)
        spaces += c == ' ';
    if (file)
        fclose(file);
    return spaces;
}

// Deterministic text of spaces, letters, CR LF and tabs, with no 0x1A unless asked for.
std::string Text(size_t size, uint32_t seed)
{
    std::string text(size, 'x');
    const char alphabet[] = "  \t\r\nab cd\xA0 e";
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        text[i] = alphabet[(seed >> 24) % (sizeof alphabet - 1)];
    }
    return text;
}

std::string WithCtrlZAt(std::string text, size_t at)
{
    text.replace(at, 1, 1, '\x1A');
    return text;
}

void ExpectSameAsTextMode(const std::string& name, const std::string& content)
{
    std::string path = WriteFixture(name, content);
    int64_t spaces = -1;
    EXPECT_EQ(CountFileSpaces(path.c_str(), &spaces), CountOk) << name;
    EXPECT_EQ(spaces, ReferenceCount(path)) << name;
}

// The number of parts set side by side: one thread, the two halves that the parts replaced, an
// odd number, and the most, whatever the machine's processors.
constexpr int PartCounts[] = {1, 2, 3, MaxCountParts};

// The spaces of text as text mode reads it from a disk file: those before the first 0x1A.
int64_t SpacesBeforeCtrlZ(const std::string& text)
{
    size_t end = text.find('\x1A');
    return static_cast<int64_t>(std::count(text.begin(), end == std::string::npos ? text.end() : text.begin() + end, ' '));
}

// The service's own count of the file, and the count on each number of threads called directly.
void ExpectEveryPartCountAsTextMode(const std::string& name, const std::string& content)
{
    std::string path = WriteFixture(name, content);
    const int64_t expected = SpacesBeforeCtrlZ(content);
    int64_t spaces = -1;
    EXPECT_EQ(CountFileSpaces(path.c_str(), &spaces), CountOk) << name;
    EXPECT_EQ(spaces, expected) << name << ", as the service counts it";
    static DiskCounter counter; // the test's own, as a worker has one
    for (int parts : PartCounts) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
        spaces = -1;
        EXPECT_EQ(CountDiskFileOnThreads(&counter, file, parts, &spaces), CountOk) << name << ", " << parts << " threads";
        EXPECT_EQ(spaces, expected) << name << ", " << parts << " threads";
        CloseHandle(file);
    }
}

// The calling thread reads the first block alone; the threads then share runs from there, which in
// a file this short are all of the shortest length. Where run k starts:
constexpr size_t RunStart(size_t k)
{
    return CountBlockSize + k * CountRunSize;
}

// Files shared among threads: the sizes around PartsFrom and around the first block and the edges
// of runs; a 0x1A on each side of every run's edge, on an edge between blocks inside a run, in the
// last run, and in two runs at once (the first in the file ends the text whichever thread finds
// its own first), and CR LF split across an edge.
void ExpectPartsToCountAsTextMode()
{
    for (size_t size : {PartsFrom - 1, PartsFrom, PartsFrom + 1})
        ExpectEveryPartCountAsTextMode("parts-" + std::to_string(size), Text(size, 3));
    for (size_t size : {size_t{0}, size_t{1}, CountBlockSize - 1, CountBlockSize, CountBlockSize + 1, RunStart(1) - 1,
                        RunStart(1), RunStart(1) + 1, RunStart(2) + CountBlockSize, RunStart(3) - 1})
        ExpectEveryPartCountAsTextMode("runs-" + std::to_string(size), Text(size, 5));
    // Five runs and a piece of one at the end.
    const std::string text = Text(RunStart(5) + 99, 13);
    std::vector<size_t> places = {0, CountBlockSize - 1, RunStart(0) + 2 * CountBlockSize, RunStart(4) + CountBlockSize / 2,
                                  RunStart(5) + 50, text.size() - 1};
    for (size_t k = 0; k <= 5; ++k) {
        places.push_back(RunStart(k) - 1);
        places.push_back(RunStart(k));
    }
    for (size_t at : places)
        ExpectEveryPartCountAsTextMode("runs-ctrlz-" + std::to_string(at), WithCtrlZAt(text, at));
    ExpectEveryPartCountAsTextMode("runs-ctrlz-two", WithCtrlZAt(WithCtrlZAt(text, RunStart(4) + 7), RunStart(1) + 7));
    std::string crLf = text;
    crLf[RunStart(2) - 1] = '\r';
    crLf[RunStart(2)] = '\n';
    ExpectEveryPartCountAsTextMode("runs-crlf", crLf);
}

// Writes bytes into the file at path at offset, in place.
bool WriteAt(const std::string& path, long long offset, const std::string& bytes)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD written = 0;
    bool done = file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
                WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return done;
}

// A sparse file of zeros with a few spaces here and there, a 0x1A far past the window of runs in
// flight (runs of the longest length), and spaces after it: the results wait in the window and
// are added in file order. Each count on MaxCountParts threads, with reads after a seek and at
// their offset.
void ExpectALongSparseFileCountedToItsFirstCtrlZ()
{
    const long long longRun = MostRunBlocks * static_cast<long long>(CountBlockSize);
    const long long windowBytes = RunWindow * longRun;
    std::string path = MakeSparseFixture("runs-window.bin", 3 * windowBytes + 12345);
    ASSERT_FALSE(path.empty());
    int64_t expected = 0;
    for (long long at : {0LL, static_cast<long long>(RunStart(1)) - 1, windowBytes - 1, windowBytes, 2 * windowBytes + 5}) {
        ASSERT_TRUE(WriteAt(path, at, " "));
        ++expected;
    }
    ASSERT_TRUE(WriteAt(path, 2 * windowBytes + 1000, " \x1A  "));
    ++expected;
    // Spaces in the runs right after the 0x1A's, which other threads may count before it is found.
    ASSERT_TRUE(WriteAt(path, 2 * windowBytes + longRun, "  "));
    ASSERT_TRUE(WriteAt(path, 2 * windowBytes + 3 * longRun, "  "));
    ASSERT_TRUE(WriteAt(path, 3 * windowBytes, "    "));
    static DiskCounter counter;
    for (bool atOffset : {false, true}) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        int64_t spaces = -1;
        EXPECT_EQ(CountDiskFileOnThreads(&counter, file, MaxCountParts, &spaces, atOffset), CountOk) << atOffset;
        EXPECT_EQ(spaces, expected) << (atOffset ? "reads at an offset" : "reads after a seek");
        CloseHandle(file);
    }
}

} // namespace

TEST(SpaceCount, MatchesTextModeAtSizesAroundVectorsAndBlocks)
{
    for (size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 255 * 16, 255 * 32 + 1}) {
        ExpectSameAsTextMode("size-" + std::to_string(size), Text(size, static_cast<uint32_t>(size)));
        ExpectSameAsTextMode("spaces-" + std::to_string(size), std::string(size, ' '));
    }
    for (size_t size : {CountBlockSize - 1, CountBlockSize, CountBlockSize + 1, 3 * CountBlockSize + 17})
        ExpectSameAsTextMode("block-" + std::to_string(size), Text(size, 7));
}

TEST(SpaceCount, StopsAtTheFirstCtrlZWhereverItFalls)
{
    const std::string text = Text(CountBlockSize + 300, 11);
    for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{33},
                      size_t{255 * 32 - 1}, size_t{255 * 32}, CountBlockSize - 1, CountBlockSize,
                      CountBlockSize + 1, text.size() - 1})
        ExpectSameAsTextMode("ctrlz-" + std::to_string(at), WithCtrlZAt(text, at));
    // A second 0x1A changes nothing; a space after the last one is not counted.
    ExpectSameAsTextMode("ctrlz-twice", WithCtrlZAt(WithCtrlZAt(text, 40), 20));
}

TEST(SpaceCount, MatchesTextModeForCrLfSplitAcrossBlocksAndASpaceAtTheEnd)
{
    std::string split = Text(2 * CountBlockSize, 5);
    split[CountBlockSize - 1] = '\r';
    split[CountBlockSize] = '\n';
    ExpectSameAsTextMode("crlf-split", split);
    ExpectSameAsTextMode("space-last", Text(CountBlockSize + 5, 9) + " ");
}

TEST(SpaceCount, MatchesTextModeOnALargeRandomFile)
{
    std::string bytes(16 * CountBlockSize + 123, '\0');
    uint32_t seed = 12345;
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
        if (byte == 0x1A)
            byte = ' '; // every byte value but the one that ends the text
    }
    ExpectSameAsTextMode("random-no-ctrlz", bytes);
    ExpectSameAsTextMode("random-ctrlz-late", WithCtrlZAt(bytes, bytes.size() - 1000));
}

namespace {

using Kernel = bool (*)(const char*, size_t, int64_t*);

struct NamedKernel {
    const char* name;
    Kernel count;
};

// The vector kernels this processor can run.
std::vector<NamedKernel> VectorKernels()
{
    __builtin_cpu_init();
    std::vector<NamedKernel> kernels = {{"sse2", CountSse2}};
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", CountAvx2});
        kernels.push_back({"avx2 stepwise", CountAvx2Stepwise});
    }
    if (__builtin_cpu_supports("avx512bw"))
        kernels.push_back({"avx512", CountAvx512});
    return kernels;
}

void ExpectKernelsAgree(const std::string& bytes, size_t length, const std::string& what)
{
    int64_t expected = 0;
    bool found = CountScalar(bytes.data(), length, &expected);
    for (const NamedKernel& kernel : VectorKernels()) {
        int64_t spaces = 0;
        EXPECT_EQ(kernel.count(bytes.data(), length, &spaces), found) << kernel.name << ", " << what;
        EXPECT_EQ(spaces, expected) << kernel.name << ", " << what;
    }
}

} // namespace

TEST(CountKernels, AgreeWithEachOtherOnEveryCtrlZOffset)
{
    const std::string text = Text(600, 3);
    for (size_t at = 0; at <= text.size(); ++at) {
        std::string bytes = at < text.size() ? WithCtrlZAt(text, at) : text;
        for (size_t length : {at, text.size()})
            ExpectKernelsAgree(bytes, length,
                               "0x1A at " + std::to_string(at) + ", length " + std::to_string(length));
    }
}

// A kernel may look for the 0x1A once a chunk of several KiB and count the chunk that holds it
// again: the first 0x1A at offsets all over a block of several chunks, a second one after it,
// and lengths that end inside a chunk.
TEST(CountKernels, AgreeWhereverTheFirstCtrlZFallsAmongChunks)
{
    const std::string text = Text(4 * 63 * 256 + 333, 21);
    for (size_t at = 0; at < text.size(); at += 61) {
        std::string bytes = WithCtrlZAt(text, at);
        ExpectKernelsAgree(bytes, bytes.size(), "0x1A at " + std::to_string(at));
        ExpectKernelsAgree(WithCtrlZAt(bytes, std::min(bytes.size() - 1, at + 9000)), bytes.size(),
                           "0x1A at " + std::to_string(at) + " and 9000 after");
    }
    for (size_t length = 63 * 128 - 3; length < 3 * 63 * 128 + 300; length += 127)
        ExpectKernelsAgree(text, length, "no 0x1A, length " + std::to_string(length));
}

// Each kernel sums its per-byte counters before they can wrap: after 255 vectors of 16 bytes,
// 63 steps of 4 x 32 bytes, or 63 steps of 4 x 64 bytes. All spaces fill every counter.
TEST(CountKernels, AgreeAcrossTheirCounterSums)
{
    for (size_t edge : {255 * 16, 63 * 128, 63 * 256}) {
        for (size_t length : {edge - 1, edge, edge + 1, 2 * edge + 17}) {
            std::string spaces(length, ' ');
            std::string what = "length " + std::to_string(length);
            ExpectKernelsAgree(spaces, length, "spaces, " + what);
            if (edge < length)
                ExpectKernelsAgree(WithCtrlZAt(spaces, edge), length, "0x1A at the sum, " + what);
        }
    }
}

TEST(SpaceCount, OpensWhatTheRuntimeOpens)
{
    CreateDirectoryA(FixtureDir, nullptr);
    std::string held = WriteFixture("held-for-writing.txt", "a b");
    HANDLE writer = CreateFileA(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    std::string exclusive = WriteFixture("held-exclusively.txt", "a b");
    HANDLE locker = CreateFileA(exclusive.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    for (const std::string& path : {held, exclusive, std::string(FixtureDir), std::string(""),
                                    std::string(FixtureDir) + "\\absent.txt", std::string("NUL")}) {
        FILE* file = fopen(path.c_str(), "rt");
        int64_t spaces = 0;
        EXPECT_EQ(CountFileSpaces(path.c_str(), &spaces) == CountOk, file != nullptr) << path;
        if (file)
            fclose(file);
    }
    CloseHandle(writer);
    CloseHandle(locker);
}

TEST(DiskCount, CountsOnAnyNumberOfThreadsWithTheCountOfOneThread)
{
    ExpectPartsToCountAsTextMode();
}

TEST(DiskCount, AddsTheRunsInFileOrderPastTheWindowOfRunsInFlight)
{
    ExpectALongSparseFileCountedToItsFirstCtrlZ();
}

TEST(DiskCount, CountsInMorePartsThanTheProcessHasCoresWithTheSameCount)
{
    // The process's threads confined to one processor: every part thread waits for the others.
    DWORD_PTR processMask = 0, systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    DWORD_PTR lowest = processMask & (~processMask + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest)) << GetLastError();
    ExpectPartsToCountAsTextMode();
    ExpectALongSparseFileCountedToItsFirstCtrlZ();
    SetProcessAffinityMask(GetCurrentProcess(), processMask);
}

namespace {

DWORD WINAPI CountPath(void* path)
{
    int64_t spaces = 0;
    return static_cast<DWORD>(CountFileSpaces(static_cast<const char*>(path), &spaces));
}

} // namespace

TEST(StreamCount, ASerialPortEndsAtOnceInsteadOfWaitingForData)
{
    // Wine maps COM1 (and AUX) to the machine's first serial line, which never sends anything.
    // Without its read timeouts the read would wait until the watch's idle limit cancels it, so
    // "at once" means well within that limit.
    constexpr DWORD AtOnceMs = WatchedCallIdleLimitMs / 3;
    for (const char* port : {"COM1", "AUX"}) {
        HANDLE probe = CreateFileA(port, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            GTEST_SKIP() << port << " cannot be opened on this machine (error " << GetLastError() << ")";
        CloseHandle(probe);
        DWORD start = GetTickCount();
        HANDLE counting = CreateThread(nullptr, 0, CountPath, const_cast<char*>(port), 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(counting, WatchedCallIdleLimitMs + 5000), WAIT_OBJECT_0) << port << " blocked the count";
        EXPECT_LT(GetTickCount() - start, AtOnceMs) << port << " waited for data";
        DWORD result = 99;
        GetExitCodeThread(counting, &result);
        EXPECT_EQ(result, static_cast<DWORD>(CountOk)) << port;
        CloseHandle(counting);
    }
}

namespace {

// A thread that waits until a count has done at least afterSteps blocks, then acts on its file or
// its work, as a writer or a client giving up would while the count goes on.
struct MidCount {
    WorkProgress* progress;
    LONG afterSteps;
    std::function<void()> act;
    volatile LONG countDone;
    LONG stepsWhenActed;
    bool acted;
};

DWORD WINAPI ActMidCount(void* parameter)
{
    MidCount* mid = static_cast<MidCount*>(parameter);
    while (mid->progress->steps < mid->afterSteps && !mid->countDone)
        SwitchToThread();
    if (mid->countDone)
        return 0;
    mid->act();
    mid->stepsWhenActed = mid->progress->steps;
    mid->acted = true;
    return 0;
}

// Counts the file at path on parts threads while mid acts, with a handle that lets writers in.
CountResult CountWhile(const std::string& path, int parts, MidCount* mid, int64_t* spaces)
{
    static DiskCounter counter;
    static WorkProgress progress;
    progress = WorkProgress{};
    mid->progress = &progress;
    mid->countDone = 0;
    mid->acted = false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
    HANDLE acting = CreateThread(nullptr, 0, ActMidCount, mid, 0, nullptr);
    *spaces = -1;
    CountResult result = CountDiskFileOnThreads(&counter, file, parts, spaces, false, &progress);
    InterlockedExchange(&mid->countDone, 1);
    WaitForSingleObject(acting, INFINITE);
    CloseHandle(acting);
    CloseHandle(file);
    return result;
}

void SetFileSize(const std::string& path, long long size)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = size;
    EXPECT_TRUE(file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file))
        << GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

constexpr int SharedPartCounts[] = {1, MaxCountParts};

} // namespace

TEST(DiskCount, LeftBehindStopsEveryThreadAtItsNextBlock)
{
    // A file that would take a minute to count: only the stop ends it. After the work is left
    // behind each thread finishes the block it is in, and may have begun one more before it saw
    // the stop: no thread reads on.
    std::string path = MakeSparseFixture("shared-given-up.bin", TwoTiB);
    ASSERT_FALSE(path.empty());
    for (int parts : SharedPartCounts) {
        for (LONG after : {1L, 40L}) {
            MidCount mid = {nullptr, after, nullptr, 0, 0, false};
            mid.act = [&] { InterlockedExchange(&mid.progress->leftBehind, 1); };
            int64_t spaces = 0;
            EXPECT_EQ(CountWhile(path, parts, &mid, &spaces), CountGivenUp) << parts << " threads";
            ASSERT_TRUE(mid.acted);
            EXPECT_LE(mid.progress->steps, mid.stepsWhenActed + 2 * parts) << parts << " threads, after " << after;
            EXPECT_EQ(spaces, 0);
        }
    }
}

TEST(DiskCount, AFileThatGrowsWhileCountedKeepsTheCountOfItsText)
{
    // Spaces, then 'x' appended while the count goes on: however much of the growth the count
    // reads, its count is that of the spaces, each once.
    const size_t size = RunStart(40) + 12345;
    for (int parts : SharedPartCounts) {
        std::string path = WriteFixture("shared-grows.txt", std::string(size, ' '));
        MidCount mid = {nullptr, 3, nullptr, 0, 0, false};
        mid.act = [&] { EXPECT_TRUE(WriteAt(path, static_cast<long long>(size), std::string(8 << 20, 'x'))); };
        int64_t spaces = 0;
        EXPECT_EQ(CountWhile(path, parts, &mid, &spaces), CountOk) << parts << " threads";
        EXPECT_EQ(spaces, static_cast<int64_t>(size)) << parts << " threads, grown " << (mid.acted ? "while counted" : "after");
    }
}

TEST(DiskCount, AFileThatShrinksWhileCountedEndsWhereItsDataEnds)
{
    // All spaces, cut to a quarter while the count goes on: the data before the cut is always
    // there, so the count holds at least that, and never more than the file had.
    const size_t size = RunStart(40) + 12345;
    const long long cut = static_cast<long long>(size / 4);
    for (int parts : SharedPartCounts) {
        std::string path = WriteFixture("shared-shrinks.txt", std::string(size, ' '));
        MidCount mid = {nullptr, 3, nullptr, 0, 0, false};
        mid.act = [&] { SetFileSize(path, cut); };
        int64_t spaces = 0;
        EXPECT_EQ(CountWhile(path, parts, &mid, &spaces), CountOk) << parts << " threads";
        EXPECT_GE(spaces, cut) << parts << " threads, cut " << (mid.acted ? "while counted" : "after");
        EXPECT_LE(spaces, static_cast<int64_t>(size)) << parts << " threads";
    }
}

TEST(DiskCount, CountsPastFourGibibytesWithEitherReadAndAsTheServiceDoes)
{
    // Offsets past 32 bits, in the runs' numbers and in an OVERLAPPED's two halves.
    const long long fourGiB = 4LL << 30;
    std::string path = MakeSparseFixture("shared-huge.bin", fourGiB + 3 * static_cast<long long>(CountRunSize) + 77);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(WriteAt(path, 1, " "));
    ASSERT_TRUE(WriteAt(path, fourGiB - 1, "  "));
    ASSERT_TRUE(WriteAt(path, fourGiB + static_cast<long long>(CountRunSize) + 20, " \x1A   "));
    static DiskCounter counter;
    for (bool atOffset : {false, true}) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        int64_t spaces = -1;
        EXPECT_EQ(CountDiskFileOnThreads(&counter, file, MaxCountParts, &spaces, atOffset), CountOk);
        EXPECT_EQ(spaces, 4) << (atOffset ? "reads at an offset" : "reads after a seek");
        CloseHandle(file);
    }
    int64_t spaces = -1;
    EXPECT_EQ(CountFileSpaces(path.c_str(), &spaces), CountOk);
    EXPECT_EQ(spaces, 4);
}
