// Where a small-file request's own work goes: each step of CountRequestedFile timed alone,
// in-process, on the same file, beside the whole and the bare open, read and close.
#include "bench.h"
#include "disk_count.h"
#include "path_check.h"
#include "request.h"
#include "request_file.h"
#include "request_watch.h"
#include "session_user.h"
#include "session_user_testing.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int Rounds = 2000;
constexpr int Blocks = 10;

double MedianOf(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

// A step of the whole, the way a step was done before (replaced), the whole, or its floor.
enum class StepKind { Part, Replaced, Whole, Floor };

struct Step {
    const char* what;
    StepKind kind;
    std::function<void()> run;
    std::vector<double> micros;
};

HANDLE OpenAsRequest(const char* path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// What acting as the user cost while the token was asked of the session on every request.
void ActWithATokenAskedNow()
{
    HANDLE token = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    if (QuerySessionLogon(1, &token, sid)) {
        SetThreadToken(nullptr, token);
        SetThreadToken(nullptr, nullptr);
    }
    if (token)
        CloseHandle(token);
}

} // namespace

void RequestSteps(const std::string& smallPath)
{
    const char* path = smallPath.c_str();
    static char block[CountBlockSize];
    HANDLE opened = OpenAsRequest(path);
    DWORD type = GetFileType(opened);
    SessionUser user = {};
    ActAsSessionUser(&user);
    StopActingAsSessionUser();

    Step steps[] = {
        {"path judgement (CheckPath)", StepKind::Part, [&] { CheckPath(path); }, {}},
        {"the watch of the request and of its open", StepKind::Part, [&] {
             BeginWatchedRequest();
             BeginWatchedCall();
             EndWatchedCall();
         }, {}},
        {"acting as the user and back, the kept token", StepKind::Part, [&] {
             SessionUser acting;
             if (ActAsSessionUser(&acting))
                 StopActingAsSessionUser();
             ReleaseSessionUser(&acting);
         }, {}},
        {"the same, the token asked each time (replaced)", StepKind::Replaced, ActWithATokenAskedNow, {}},
        {"open as the user, and close", StepKind::Part, [&] {
             SetThreadToken(nullptr, user.token);
             CloseHandle(OpenAsRequest(path));
             SetThreadToken(nullptr, nullptr);
         }, {}},
        {"the handle's device and name (CheckOpenedFile)", StepKind::Part, [&] { CheckOpenedFile(opened, type); }, {}},
        {"access check (descriptor, AccessCheck)", StepKind::Part, [&] { SessionUserMayRead(user, opened, type); }, {}},
        {"count of the open file, from its start", StepKind::Part, [&] {
             LARGE_INTEGER start = {};
             SetFilePointerEx(opened, start, nullptr, FILE_BEGIN);
             int64_t spaces = 0;
             CountDiskFile(opened, &spaces);
         }, {}},
        {"the whole (CountRequestedFile)", StepKind::Whole, [&] {
             int64_t spaces = 0;
             Refusal refusal = NotRefused;
             CountRequestedFile(path, &spaces, &refusal);
         }, {}},
        {"floor: a bare open, read and close", StepKind::Floor, [&] {
             HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
             DWORD got = 0;
             while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
             }
             CloseHandle(file);
         }, {}},
    };
    for (int b = 0; b < Blocks; ++b) {
        for (Step& step : steps) {
            for (int i = 0; i < Rounds / Blocks; ++i) {
                double start = Now();
                step.run();
                step.micros.push_back((Now() - start) * 1e6);
            }
        }
    }
    ReleaseSessionUser(&user);
    CloseHandle(opened);

    Say("\nA small-file request's own work, step by step, in-process, %d each, microseconds (medians)\n", Rounds);
    double parts = 0, whole = 0, floor = 0;
    for (const Step& step : steps) {
        double median = MedianOf(step.micros);
        Say("%-50s %9.1f\n", step.what, median);
        if (step.kind == StepKind::Part)
            parts += median;
        else if (step.kind == StepKind::Whole)
            whole = median;
        else if (step.kind == StepKind::Floor)
            floor = median;
    }
    Say("the steps of the whole add up to %.1f us; what the request adds to the floor: %.1f us\n", parts,
        whole - floor);
}
