// The block and vector counting must give exactly what the C runtime's text mode gives when the
// file is read one character at a time.
#include "disk_count.h"
#include "disk_count_testing.h"
#include "worker_pool.h"
#include "call_watchdog.h"
#include "space_count_kernels.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The service's own count of the file, and the count in each number of parts called directly.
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
        EXPECT_EQ(CountDiskFileInParts(&counter, file, parts, &spaces), CountOk) << name << ", " << parts << " parts";
        EXPECT_EQ(spaces, expected) << name << ", " << parts << " parts";
        CloseHandle(file);
    }
}

// Large files in parts: the sizes around PartsFrom, and a file whose size is not a multiple of the
// block with a 0x1A on each side of every edge between parts, inside each part, and in two parts
// at once (the first one ends the text), and CR LF split across an edge.
void ExpectPartsToCountAsTextMode()
{
    for (size_t size : {PartsFrom - 1, PartsFrom, PartsFrom + 1})
        ExpectEveryPartCountAsTextMode("parts-" + std::to_string(size), Text(size, 3));
    // Three blocks or more to each part, and a piece of a block at the end.
    const std::string text = Text((3 * MaxCountParts + 5) * CountBlockSize + 99, 13);
    std::vector<size_t> edges;
    for (int parts : PartCounts) {
        const size_t partSize = text.size() / parts / CountBlockSize * CountBlockSize;
        for (int k = 1; k < parts; ++k)
            edges.push_back(k * partSize);
    }
    for (size_t edge : edges) {
        for (size_t at : {edge - 1, edge})
            ExpectEveryPartCountAsTextMode("parts-ctrlz-" + std::to_string(at), WithCtrlZAt(text, at));
    }
    const size_t lastPartSize = text.size() / MaxCountParts / CountBlockSize * CountBlockSize;
    for (int k = 0; k < MaxCountParts; ++k) {
        const size_t at = k * lastPartSize + lastPartSize / 2 + 7;
        ExpectEveryPartCountAsTextMode("parts-ctrlz-in-" + std::to_string(k), WithCtrlZAt(text, at));
    }
    ExpectEveryPartCountAsTextMode("parts-ctrlz-two", WithCtrlZAt(WithCtrlZAt(text, edges.back() + 7), edges[0] - 7));
    std::string crLf = text;
    crLf[edges[0] - 1] = '\r';
    crLf[edges[0]] = '\n';
    ExpectEveryPartCountAsTextMode("parts-crlf", crLf);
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
    if (__builtin_cpu_supports("avx2"))
        kernels.push_back({"avx2", CountAvx2});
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

TEST(DiskCount, CountsInAnyNumberOfPartsWithTheCountOfOneThread)
{
    ExpectPartsToCountAsTextMode();
}

TEST(DiskCount, CountsInMorePartsThanTheProcessHasCoresWithTheSameCount)
{
    // The process's threads confined to one processor: every part thread waits for the others.
    DWORD_PTR processMask = 0, systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    DWORD_PTR lowest = processMask & (~processMask + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest)) << GetLastError();
    ExpectPartsToCountAsTextMode();
    SetProcessAffinityMask(GetCurrentProcess(), processMask);
}

namespace {

DWORD WINAPI CountPath(void* path)
{
    int64_t spaces = 0;
    return static_cast<DWORD>(CountFileSpaces(static_cast<const char*>(path), &spaces));
}

} // namespace

TEST(SpaceCount, ASerialPortEndsAtOnceInsteadOfWaitingForData)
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
