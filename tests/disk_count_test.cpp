// The count of disk files on one thread and on threads that share the file's runs: the count of
// text mode whatever the number of threads, the runs added in file order, and a file that is left
// behind, grows or shrinks while counted.
#include "count/disk_count.h"
#include "count/disk_count_testing.h"
#include "count_fixtures.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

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

// A sparse file of zeros with a few spaces here and there, a 0x1A a run past the window of runs in
// flight (runs of the longest length), and spaces after it: the results wait in the window, whose
// ring wraps, and are added in file order. Each count on MaxCountParts threads, with reads after a
// seek and, where bothReads, at their offset.
void ExpectALongSparseFileCountedToItsFirstCtrlZ(bool bothReads)
{
    const long long longRun = MostRunBlocks * static_cast<long long>(CountBlockSize);
    const long long windowBytes = RunWindow * longRun;
    const long long ctrlZAt = windowBytes + longRun + 1000;
    std::string path = MakeSparseFixture("runs-window.bin", 2 * windowBytes + 12345);
    ASSERT_FALSE(path.empty());
    int64_t expected = 0;
    for (long long at : {0LL, static_cast<long long>(RunStart(1)) - 1, windowBytes - 1, windowBytes, ctrlZAt - 995}) {
        ASSERT_TRUE(WriteAt(path, at, " "));
        ++expected;
    }
    ASSERT_TRUE(WriteAt(path, ctrlZAt - 1, " \x1A  "));
    ++expected;
    // Spaces in the runs right after the 0x1A's, which other threads may count before it is found.
    ASSERT_TRUE(WriteAt(path, ctrlZAt + longRun, "  "));
    ASSERT_TRUE(WriteAt(path, ctrlZAt + 3 * longRun, "  "));
    ASSERT_TRUE(WriteAt(path, 2 * windowBytes, "    "));
    static DiskCounter counter;
    for (bool atOffset : {false, true}) {
        if (atOffset && !bothReads)
            break;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        int64_t spaces = -1;
        EXPECT_EQ(CountDiskFileOnThreads(&counter, file, MaxCountParts, &spaces, atOffset), CountOk) << atOffset;
        EXPECT_EQ(spaces, expected) << (atOffset ? "reads at an offset" : "reads after a seek");
        CloseHandle(file);
    }
}

} // namespace

TEST(DiskCount, CountsOnAnyNumberOfThreadsWithTheCountOfOneThread)
{
    ExpectPartsToCountAsTextMode();
}

TEST(DiskCount, AddsTheRunsInFileOrderPastTheWindowOfRunsInFlight)
{
    ExpectALongSparseFileCountedToItsFirstCtrlZ(true);
}

namespace {

// The process held to the first processors it may run on, for the life of the record, and then
// let run where it could before, whatever a failed check left behind.
struct HeldToProcessors {
    DWORD_PTR before = 0;
    bool Hold(int processors)
    {
        DWORD_PTR system = 0;
        if (!before)
            GetProcessAffinityMask(GetCurrentProcess(), &before, &system);
        DWORD_PTR held = 0;
        for (DWORD_PTR left = before; processors > 0 && left; --processors) {
            held |= left & (~left + 1); // the lowest processor left
            left &= left - 1;
        }
        return held && SetProcessAffinityMask(GetCurrentProcess(), held);
    }
    ~HeldToProcessors()
    {
        if (before)
            SetProcessAffinityMask(GetCurrentProcess(), before);
    }
};

} // namespace

TEST(DiskCount, PaysForNoMoreThreadsThanTheProcessMayRunOn)
{
    // Held to one processor, then to two where it may run on two: a start with an affinity, or
    // a job, leaves the process fewer processors than the machine has.
    const int allowed = ProcessorsForThisProcess();
    {
        HeldToProcessors held;
        ASSERT_TRUE(held.Hold(1)) << GetLastError();
        EXPECT_EQ(PartsForThisMachine(), 1);
        if (allowed >= 2) {
            ASSERT_TRUE(held.Hold(2)) << GetLastError();
            EXPECT_EQ(PartsForThisMachine(), 2);
        }
    }
    EXPECT_EQ(PartsForThisMachine(), std::min(allowed, MaxCountParts));
}

TEST(DiskCount, CountsInMorePartsThanTheProcessHasCoresWithTheSameCount)
{
    // The process's threads confined to one processor: every part thread waits for the others.
    HeldToProcessors held;
    ASSERT_TRUE(held.Hold(1)) << GetLastError();
    ExpectPartsToCountAsTextMode();
    // The reads after a seek alone: held to one processor, both kinds would double a long test.
    ExpectALongSparseFileCountedToItsFirstCtrlZ(false);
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
