// The counting design that the shared runs replaced, kept for its line in the benchmark: the file
// cut into fixed parts before the count starts, one for each thread, each part read on a handle of
// its own and counted up to its end, so that the slowest part sets the end of the count.
#include "bench.h"
#include "count/space_count.h"

#include <windows.h>

namespace {

constexpr int MostParts = 8;
constexpr DWORD PartBlockSize = 256 << 10;

struct StaticPart {
    HANDLE thread;
    HANDLE go;
    HANDLE done;
    HANDLE file;
    LONGLONG length; // negative: to the end of the file
    int64_t spaces;
    bool ctrlZ;
    bool failed;
};

alignas(64) char partBlocks[MostParts][PartBlockSize];
StaticPart staticParts[MostParts];
volatile LONG textEndsAt; // the first part found to hold a 0x1A: the parts after it stop

void CountStaticPart(int index)
{
    StaticPart& part = staticParts[index];
    part.spaces = 0;
    part.ctrlZ = part.failed = false;
    for (LONGLONG left = part.length; part.length < 0 || left > 0;) {
        DWORD want = part.length < 0 || left >= PartBlockSize ? PartBlockSize : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(part.file, partBlocks[index], want, &got, nullptr)) {
            part.failed = true;
            return;
        }
        if (got == 0)
            return;
        left -= got;
        part.ctrlZ = CountSpacesBeforeCtrlZ(partBlocks[index], got, &part.spaces);
        if (part.ctrlZ) {
            for (LONG seen = textEndsAt; index < seen;) {
                LONG before = InterlockedCompareExchange(&textEndsAt, index, seen);
                if (before == seen)
                    break;
                seen = before;
            }
            return;
        }
        if (textEndsAt < index)
            return;
    }
}

DWORD WINAPI CountStaticParts(void* parameter)
{
    int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    for (;;) {
        WaitForSingleObject(staticParts[index].go, INFINITE);
        CountStaticPart(index);
        SetEvent(staticParts[index].done);
    }
}

} // namespace

CountResult CountDiskFileInStaticParts(HANDLE file, int parts, int64_t* spaces)
{
    *spaces = 0;
    LARGE_INTEGER size = {};
    if (parts > MostParts || !GetFileSizeEx(file, &size))
        return CountReadError;
    LONGLONG partSize = size.QuadPart / parts / PartBlockSize * PartBlockSize;
    if (partSize == 0)
        parts = 1;
    textEndsAt = MostParts;
    for (int k = 1; k < parts; ++k) {
        StaticPart& part = staticParts[k];
        if (!part.thread) {
            part.go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            part.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            part.thread = CreateThread(nullptr, 64 << 10, CountStaticParts, reinterpret_cast<void*>(static_cast<INT_PTR>(k)),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        }
        part.file = ReOpenFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        LARGE_INTEGER at;
        at.QuadPart = k * partSize;
        SetFilePointerEx(part.file, at, nullptr, FILE_BEGIN);
        part.length = k == parts - 1 ? -1 : partSize;
        SetEvent(part.go);
    }
    staticParts[0].file = file;
    staticParts[0].length = parts == 1 ? -1 : partSize;
    CountStaticPart(0);
    CountResult result = CountOk;
    bool ended = false;
    for (int k = 0; k < parts; ++k) {
        StaticPart& part = staticParts[k];
        if (k > 0) {
            WaitForSingleObject(part.done, INFINITE);
            CloseHandle(part.file);
        }
        if (ended)
            continue;
        *spaces += part.spaces;
        if (part.failed)
            result = CountReadError;
        ended = part.failed || part.ctrlZ;
    }
    return result;
}
