// The counting kernels: the bytes 0x20 of a block up to its first 0x1A, with the widest vectors the
// processor has.
#include "count/space_count.h"
#include "count/space_count_kernels.h"

#include <emmintrin.h>
#include <immintrin.h>

namespace {

// 0x1A (Ctrl-Z) ends the data of a disk file read in text mode. CR LF reads as LF, which leaves
// the count of 0x20 unchanged, so a disk file's count is that of its raw bytes up to the first
// 0x1A, and it can be read raw in large blocks.
constexpr char CtrlZ = 0x1A;

// Per-byte counters are summed before they can wrap: 255 vectors at most.
constexpr size_t MaxVectorsPerSum = 255;

using Counter = bool (*)(const char*, size_t, int64_t*);

} // namespace

bool CountScalar(const char* bytes, size_t size, int64_t* spaces)
{
    int64_t found = 0;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == CtrlZ) {
            *spaces += found;
            return true;
        }
        found += bytes[i] == ' ';
    }
    *spaces += found;
    return false;
}

__attribute__((target("sse2"))) bool CountSse2(const char* bytes, size_t size, int64_t* spaces)
{
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i ctrlZ = _mm_set1_epi8(CtrlZ);
    size_t i = 0;
    while (size - i >= 16) {
        __m128i counters = _mm_setzero_si128();
        size_t vectors = 0;
        for (; vectors < MaxVectorsPerSum && size - i >= 16; ++vectors, i += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, ctrlZ)))
                break;
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(chunk, space));
        }
        __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        *spaces += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
        if (vectors < MaxVectorsPerSum && size - i >= 16)
            return CountScalar(bytes + i, 16, spaces); // the vector holding the 0x1A
    }
    return CountScalar(bytes + i, size - i, spaces);
}

// Four vectors a step, with one test for 0x1A among all of them: it stops at the step that holds
// the first 0x1A, which the scalar count then ends at.
__attribute__((target("avx2"))) bool CountAvx2Stepwise(const char* bytes, size_t size, int64_t* spaces)
{
    constexpr size_t Step = size_t{4} * 32;
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i ctrlZ = _mm256_set1_epi8(CtrlZ);
    size_t i = 0;
    bool stopped = false;
    while (!stopped && size - i >= Step) {
        __m256i counters = _mm256_setzero_si256();
        // Each step adds at most 4 to a byte counter: 63 steps stay below 256.
        for (size_t steps = 0; steps < MaxVectorsPerSum / 4 && size - i >= Step; ++steps, i += Step) {
            const __m256i* at = reinterpret_cast<const __m256i*>(bytes + i);
            __m256i a = _mm256_loadu_si256(at);
            __m256i b = _mm256_loadu_si256(at + 1);
            __m256i c = _mm256_loadu_si256(at + 2);
            __m256i d = _mm256_loadu_si256(at + 3);
            __m256i anyCtrlZ = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(a, ctrlZ), _mm256_cmpeq_epi8(b, ctrlZ)),
                _mm256_or_si256(_mm256_cmpeq_epi8(c, ctrlZ), _mm256_cmpeq_epi8(d, ctrlZ)));
            if (!_mm256_testz_si256(anyCtrlZ, anyCtrlZ)) {
                stopped = true;
                break;
            }
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(a, space));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(b, space));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(c, space));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(d, space));
        }
        __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
        __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        *spaces += _mm_cvtsi128_si32(half) + _mm_cvtsi128_si32(_mm_srli_si128(half, 8));
    }
    // The tail, or the step holding the 0x1A, which the scalar count ends at.
    return CountScalar(bytes + i, size - i, spaces);
}

// The same four vectors a step, but the 0x1A looked for once a chunk of 63 steps (about 8 KiB):
// the compares for it are gathered with an OR, and the branch leaves the loop. A chunk that holds
// a 0x1A is counted again step by step, which finds where it is; that happens once in a file.
__attribute__((target("avx2"))) bool CountAvx2(const char* bytes, size_t size, int64_t* spaces)
{
    constexpr size_t Step = size_t{4} * 32;
    constexpr size_t StepsPerChunk = MaxVectorsPerSum / 4; // each step adds at most 4 to a byte counter
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i ctrlZ = _mm256_set1_epi8(CtrlZ);
    size_t i = 0;
    while (size - i >= StepsPerChunk * Step) {
        __m256i counters = _mm256_setzero_si256();
        __m256i anyCtrlZ = _mm256_setzero_si256();
        const __m256i* at = reinterpret_cast<const __m256i*>(bytes + i);
        for (size_t steps = 0; steps < StepsPerChunk; ++steps, at += 4) {
            __m256i a = _mm256_loadu_si256(at);
            __m256i b = _mm256_loadu_si256(at + 1);
            __m256i c = _mm256_loadu_si256(at + 2);
            __m256i d = _mm256_loadu_si256(at + 3);
            anyCtrlZ = _mm256_or_si256(anyCtrlZ, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, ctrlZ),
                                                                                 _mm256_cmpeq_epi8(b, ctrlZ)),
                                                                 _mm256_or_si256(_mm256_cmpeq_epi8(c, ctrlZ),
                                                                                 _mm256_cmpeq_epi8(d, ctrlZ))));
            __m256i found = _mm256_add_epi8(_mm256_add_epi8(_mm256_cmpeq_epi8(a, space), _mm256_cmpeq_epi8(b, space)),
                                            _mm256_add_epi8(_mm256_cmpeq_epi8(c, space), _mm256_cmpeq_epi8(d, space)));
            counters = _mm256_sub_epi8(counters, found);
        }
        if (!_mm256_testz_si256(anyCtrlZ, anyCtrlZ))
            break; // the chunk holds the 0x1A
        __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
        __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        *spaces += _mm_cvtsi128_si32(half) + _mm_cvtsi128_si32(_mm_srli_si128(half, 8));
        i += StepsPerChunk * Step;
    }
    // The chunk holding the 0x1A, or what is left after the whole chunks.
    return CountAvx2Stepwise(bytes + i, size - i, spaces);
}

// Four 64-byte vectors a step, as in the AVX2 kernel; the compares give masks, so the count takes
// one masked add per vector.
__attribute__((target("avx512bw"))) bool CountAvx512(const char* bytes, size_t size, int64_t* spaces)
{
    constexpr size_t Step = size_t{4} * 64;
    const __m512i space = _mm512_set1_epi8(' ');
    const __m512i ctrlZ = _mm512_set1_epi8(CtrlZ);
    const __m512i one = _mm512_set1_epi8(1);
    size_t i = 0;
    bool stopped = false;
    while (!stopped && size - i >= Step) {
        __m512i counters = _mm512_setzero_si512();
        // Each step adds at most 4 to a byte counter: 63 steps stay below 256.
        for (size_t steps = 0; steps < MaxVectorsPerSum / 4 && size - i >= Step; ++steps, i += Step) {
            const char* at = bytes + i;
            __m512i a = _mm512_loadu_si512(at);
            __m512i b = _mm512_loadu_si512(at + 64);
            __m512i c = _mm512_loadu_si512(at + 128);
            __m512i d = _mm512_loadu_si512(at + 192);
            if (_mm512_cmpeq_epi8_mask(a, ctrlZ) | _mm512_cmpeq_epi8_mask(b, ctrlZ) |
                _mm512_cmpeq_epi8_mask(c, ctrlZ) | _mm512_cmpeq_epi8_mask(d, ctrlZ)) {
                stopped = true;
                break;
            }
            counters = _mm512_mask_add_epi8(counters, _mm512_cmpeq_epi8_mask(a, space), counters, one);
            counters = _mm512_mask_add_epi8(counters, _mm512_cmpeq_epi8_mask(b, space), counters, one);
            counters = _mm512_mask_add_epi8(counters, _mm512_cmpeq_epi8_mask(c, space), counters, one);
            counters = _mm512_mask_add_epi8(counters, _mm512_cmpeq_epi8_mask(d, space), counters, one);
        }
        uint64_t sums[8];
        _mm512_storeu_si512(sums, _mm512_sad_epu8(counters, _mm512_setzero_si512()));
        for (uint64_t sum : sums)
            *spaces += static_cast<int64_t>(sum);
    }
    // The tail, or the step holding the 0x1A, which the scalar count ends at.
    return CountScalar(bytes + i, size - i, spaces);
}

namespace {

// Chosen once from what the processor has; every x86 that runs Windows 8 or later has SSE2.
Counter ChooseCounter()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw"))
        return CountAvx512;
    if (__builtin_cpu_supports("avx2"))
        return CountAvx2;
    if (__builtin_cpu_supports("sse2"))
        return CountSse2;
    return CountScalar;
}

} // namespace

bool CountSpacesBeforeCtrlZ(const char* bytes, size_t size, int64_t* spaces)
{
    static const Counter counter = ChooseCounter();
    return counter(bytes, size, spaces);
}
