#include "space_count.h"
#include "space_count_kernels.h"

#include <windows.h>

#include <cstdio>
#include <emmintrin.h>
#include <fcntl.h>
#include <immintrin.h>
#include <io.h>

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

// Four vectors a step, with one test for 0x1A among all of them: the count then keeps up with
// the copy that ReadFile makes.
__attribute__((target("avx2"))) bool CountAvx2(const char* bytes, size_t size, int64_t* spaces)
{
    constexpr size_t Step = 4 * 32;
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

// Four 64-byte vectors a step, as in the AVX2 kernel; the compares give masks, so the count takes
// one masked add per vector.
__attribute__((target("avx512bw"))) bool CountAvx512(const char* bytes, size_t size, int64_t* spaces)
{
    constexpr size_t Step = 4 * 64;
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

// A read of a pipe or device that brings nothing for this long ends the request: a server that
// never sends must not keep the service from everyone else.
constexpr DWORD StreamReadLimitMs = 5000;

// The stream count reads on the service thread; a watchdog thread cancels a read that has brought
// nothing within the limit. It cancels only while holding the lock with a read marked as under way,
// so it can never cancel any other I/O of the service thread.
struct StreamWatch {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE reader;     // the service thread, for CancelSynchronousIo
    bool reading;      // a read is under way since readStart
    bool finished;     // the count is over: the watchdog ends
    bool timedOut;
    DWORD readStart;
};

StreamWatch streamWatch = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, false, false, false, 0};

DWORD WINAPI WatchStreamReads(void*)
{
    StreamWatch& watch = streamWatch;
    AcquireSRWLockExclusive(&watch.lock);
    while (!watch.finished) {
        DWORD wait = INFINITE;
        if (watch.reading) {
            DWORD elapsed = GetTickCount() - watch.readStart;
            if (elapsed >= StreamReadLimitMs) {
                // The read may not have reached the system yet, and then nothing is cancelled:
                // try again shortly, for as long as it is under way.
                watch.timedOut = true;
                CancelSynchronousIo(watch.reader);
                wait = 10;
            } else {
                wait = StreamReadLimitMs - elapsed;
            }
        }
        SleepConditionVariableSRW(&watch.changed, &watch.lock, wait, 0);
    }
    ReleaseSRWLockExclusive(&watch.lock);
    return 0;
}

// Marks a read as begun or ended. Returns false, when beginning, once the limit has been hit.
bool MarkStreamRead(bool begin)
{
    AcquireSRWLockExclusive(&streamWatch.lock);
    bool go = !streamWatch.timedOut;
    streamWatch.reading = begin && go;
    streamWatch.readStart = GetTickCount();
    WakeAllConditionVariable(&streamWatch.changed);
    ReleaseSRWLockExclusive(&streamWatch.lock);
    return go;
}

// Counts a text-mode stream read through fd, each read under the watchdog's limit.
CountResult CountWatchedStream(int fd, int64_t* spaces)
{
    HANDLE watchdog = nullptr;
    streamWatch.reading = streamWatch.finished = streamWatch.timedOut = false;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &streamWatch.reader,
                        0, FALSE, DUPLICATE_SAME_ACCESS)) {
        watchdog = CreateThread(nullptr, 64 << 10, WatchStreamReads, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!watchdog)
            CloseHandle(streamWatch.reader);
    }
    if (!watchdog)
        return CountReadError; // without the limit, a silent server could hold the service

    // _read returns after each read of the handle, in the runtime's text mode, so every read is
    // watched on its own; a 0 return is the end of the data.
    char block[64 * 1024];
    int got = 0;
    while (MarkStreamRead(true) && (got = _read(fd, block, sizeof block)) > 0) {
        MarkStreamRead(false);
        for (int i = 0; i < got; ++i)
            *spaces += block[i] == ' ';
    }
    MarkStreamRead(false);

    AcquireSRWLockExclusive(&streamWatch.lock);
    streamWatch.finished = true;
    bool timedOut = streamWatch.timedOut;
    WakeAllConditionVariable(&streamWatch.changed);
    ReleaseSRWLockExclusive(&streamWatch.lock);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(streamWatch.reader);
    return timedOut || got < 0 ? CountReadError : CountOk;
}

// Pipes and devices keep the runtime's own text-mode reading: their end of data differs.
CountResult CountStream(HANDLE file, int64_t* spaces)
{
    // A serial port ("COM1", "AUX") waits for data that may never come. Read it as it stands:
    // its reads then return at once with what the port holds, and an empty read ends the data.
    COMMTIMEOUTS timeouts;
    if (GetCommTimeouts(file, &timeouts)) {
        timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
        if (!SetCommTimeouts(file, &timeouts)) {
            CloseHandle(file);
            return CountReadError;
        }
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_TEXT);
    if (fd == -1) {
        CloseHandle(file);
        return CountReadError;
    }
    CountResult result = CountWatchedStream(fd, spaces);
    _close(fd);
    return result;
}

// Counts the blocks of a disk file through one fixed buffer, each block after its copy.
CountResult CountBlocksInTurn(HANDLE file, int64_t* spaces)
{
    // Small enough to stay in the processor's cache between the copy that ReadFile makes and the
    // count, and aligned to its cache lines. The service counts one file at a time.
    alignas(64) static char block[CountBlockSize];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, block, sizeof block, &got, nullptr))
            return CountReadError;
        if (got == 0 || CountSpacesBeforeCtrlZ(block, got, spaces))
            return CountOk;
    }
}

// A large file is read ahead on a second thread: while the service thread counts one block, the
// reader copies the next into the other buffer, so the count hides behind the copy. The reader is
// started with the first large file and then waits for the next one, since a thread start costs
// about a millisecond under Wine. The two hand the buffers over with an SRW lock and a condition
// variable, which stay inside the process (an event would cost a wineserver round trip).
// Blocks of 1 MiB: each handover costs tens of microseconds, so 256 KiB blocks lost (measured).

struct ReadAhead {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    HANDLE reader;  // the reader thread, once started
    HANDLE file;    // the file being read
    unsigned files; // counts the files handed to the reader: a new one starts its work
    DWORD got[2];
    bool filled[2]; // the buffer holds a block the counter has not finished with
    bool failed;    // a read failed: no block comes after the filled ones
    bool stop;      // the counter needs no more blocks of this file
    bool reading;   // the reader works on the file, and may be inside ReadFile
};

ReadAhead readAhead = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, nullptr, 0, {}, {}, false, false, false};
alignas(64) char readAheadBlocks[2][ReadAheadBlockSize];

// Reads the blocks of readAhead.file into the two buffers in turn until the end, a failure or a
// stop. Called and returns with the lock held.
void ReadOneFile(ReadAhead& r)
{
    for (int i = 0;; i ^= 1) {
        while (r.filled[i] && !r.stop)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        if (r.stop)
            return;
        ReleaseSRWLockExclusive(&r.lock);
        DWORD got = 0;
        BOOL read = ReadFile(r.file, readAheadBlocks[i], ReadAheadBlockSize, &got, nullptr);
        AcquireSRWLockExclusive(&r.lock);
        r.got[i] = got;
        r.filled[i] = read != FALSE;
        r.failed = read == FALSE;
        WakeAllConditionVariable(&r.changed);
        if (!read || got == 0)
            return;
    }
}

DWORD WINAPI ReadFilesAhead(void*)
{
    ReadAhead& r = readAhead;
    AcquireSRWLockExclusive(&r.lock);
    for (unsigned done = 0;;) {
        while (r.files == done)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        done = r.files;
        ReadOneFile(r);
        r.reading = false; // the counter may close the file now
        WakeAllConditionVariable(&r.changed);
    }
}

CountResult CountBlocksReadAhead(HANDLE file, int64_t* spaces)
{
    ReadAhead& r = readAhead;
    AcquireSRWLockExclusive(&r.lock);
    if (!r.reader)
        r.reader = CreateThread(nullptr, 64 << 10, ReadFilesAhead, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!r.reader) {
        ReleaseSRWLockExclusive(&r.lock);
        return CountBlocksInTurn(file, spaces);
    }
    r.file = file;
    r.filled[0] = r.filled[1] = r.failed = r.stop = false;
    r.reading = true;
    ++r.files;
    WakeAllConditionVariable(&r.changed);

    CountResult result = CountOk;
    for (int i = 0;; i ^= 1) {
        while (!r.filled[i] && !r.failed)
            SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
        if (!r.filled[i]) {
            result = CountReadError;
            break;
        }
        DWORD got = r.got[i];
        ReleaseSRWLockExclusive(&r.lock);
        bool end = got == 0 || CountSpacesBeforeCtrlZ(readAheadBlocks[i], got, spaces);
        AcquireSRWLockExclusive(&r.lock);
        if (end)
            break;
        r.filled[i] = false;
        WakeAllConditionVariable(&r.changed);
    }
    // The reader may be inside a read of this file: the file is closed only once it has let go.
    r.stop = true;
    WakeAllConditionVariable(&r.changed);
    while (r.reading)
        SleepConditionVariableSRW(&r.changed, &r.lock, INFINITE, 0);
    r.file = nullptr;
    ReleaseSRWLockExclusive(&r.lock);
    return result;
}

// Smaller files are counted on the service thread alone (ReadAheadFrom): below it the handovers
// save nothing (measured under Wine: equal at 4 MiB, 0.6 of the time at 16 MiB, 0.86 at 1 GiB).

CountResult CountDiskFile(HANDLE file, int64_t* spaces)
{
    // The file is read and closed before the result is logged and the reply sent.
    LARGE_INTEGER size = {};
    CountResult result = GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(ReadAheadFrom)
                             ? CountBlocksReadAhead(file, spaces)
                             : CountBlocksInTurn(file, spaces);
    CloseHandle(file);
    return result;
}

} // namespace

bool CountSpacesBeforeCtrlZ(const char* bytes, size_t size, int64_t* spaces)
{
    static const Counter counter = ChooseCounter();
    return counter(bytes, size, spaces);
}

CountResult CountFileSpaces(const char* path, int64_t* spaces)
{
    *spaces = 0;
    // The open of fopen(path, "rt"): read access, shared with readers and writers, existing
    // files only; folders are refused.
    // A pipe's server may impersonate its client: the service lets it only identify itself.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return CountCantOpen;
    return GetFileType(file) == FILE_TYPE_DISK ? CountDiskFile(file, spaces) : CountStream(file, spaces);
}
