// The block and vector counting must give exactly what the C runtime's text mode gives when the
// file is read one character at a time.
#include "count/disk_count.h"
#include "count/space_count_kernels.h"
#include "count_fixtures.h"
#include "test_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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

void ExpectSameAsTextMode(const std::string& name, const std::string& content)
{
    std::string path = WriteFixture(name, content);
    int64_t spaces = -1;
    EXPECT_EQ(CountFileSpaces(path.c_str(), &spaces), CountOk) << name;
    EXPECT_EQ(spaces, ReferenceCount(path)) << name;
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
