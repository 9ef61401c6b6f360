#include "count_fixtures.h"
#include "workers/worker_pool.h"

#include <windows.h>

CountResult CountFileSpaces(const char* path, int64_t* spaces)
{
    Refusal refusal = NotRefused;
    return FinishFileWork(StartFileWork(path), spaces, &refusal);
}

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
