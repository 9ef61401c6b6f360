// The workers that do requests' file work, and the wait for it that leaves stuck work behind.
#include "workers/worker_pool.h"
#include "workers/worker_pool_testing.h"

#include "channel.h"
#include "count/disk_count.h"
#include "access/path_check.h"
#include "protocol.h"
#include "access/user_open.h"
#include "count/stream_count.h"
#include "threads/thread_start.h"
#include "workers/worker_context.h"

#include <cstring>

enum WorkerState { WorkerFree, WorkerBusy, WorkerDone };

struct Worker {
    HANDLE thread;
    WorkerState state;
    char path[MessageSize];
    CountResult result;
    int64_t spaces;
    Refusal refusal;
    WorkerContext context;
};

namespace {

constexpr int MaxWorkers = 1 + MaxWorkersLeftBehind;

// The workers and the request thread meet under workLock: the request thread hands over work
// (WorkerBusy) and takes the result (WorkerDone), and a worker left behind becomes free when it
// is done.
SRWLOCK workLock = SRWLOCK_INIT;
CONDITION_VARIABLE workChanged = CONDITION_VARIABLE_INIT;
Worker workers[MaxWorkers];
// Set by StopFileWork: the service stops, and no work's result is waited for any more.
bool workStopped = false;

// The work itself, on the worker, with its context: what the service does with a request's file.
CountResult CountFile(WorkerContext* context, const char* path, int64_t* spaces, Refusal* refusal)
{
    *spaces = 0;
    *refusal = CheckPath(path);
    if (*refusal != NotRefused)
        return CountCantOpen;
    if (!BeginWatchedRequest())
        return CountReadError; // without the limits, one user could hold the service
    DWORD type = FILE_TYPE_UNKNOWN;
    HANDLE file = OpenRequestFile(&context->open, path, &type, refusal);
    if (file == INVALID_HANDLE_VALUE)
        return CountCantOpen;
    CountResult result = CountReadError;
    if (KeepWorking(&context->progress))
        result = type == FILE_TYPE_DISK ? CountDiskFile(&context->counter, &context->progress, file, spaces)
                                        : CountStream(&context->stream, &context->progress, file, spaces);
    // The file is read and closed before the result is logged and the reply sent.
    CloseHandle(file);
    return result;
}

DWORD WINAPI ServeFileWork(void* parameter)
{
    Worker* worker = static_cast<Worker*>(parameter);
    AcquireSRWLockExclusive(&workLock);
    for (;;) {
        while (worker->state != WorkerBusy)
            SleepConditionVariableSRW(&workChanged, &workLock, INFINITE, 0);
        ReleaseSRWLockExclusive(&workLock);
        int64_t spaces = 0;
        Refusal refusal = NotRefused;
        CountResult result = CountFile(&worker->context, worker->path, &spaces, &refusal);
        AcquireSRWLockExclusive(&workLock);
        worker->result = result;
        worker->spaces = spaces;
        worker->refusal = refusal;
        // Nobody waits for the work of a worker left behind: it is free again.
        worker->state = worker->context.progress.leftBehind ? WorkerFree : WorkerDone;
        worker->context.progress.leftBehind = 0;
        WakeAllConditionVariable(&workChanged);
    }
}

// A free worker, made now if none is; nullptr when every one is left behind, or no thread starts.
Worker* FindFreeWorker()
{
    for (Worker& worker : workers) {
        if (worker.thread && worker.state == WorkerFree)
            return &worker;
    }
    for (Worker& worker : workers) {
        if (!worker.thread) {
            // The count's part threads are made here, by the request thread, which acts as the
            // service: the worker acts as the user from its first request on.
            PrepareDiskCounter(&worker.context.counter, PartsForThisMachine());
            // A Korvel client that gives its request up says so in the channel.
            worker.context.progress.givenUp = RequestGivenUp;
            // 256 KiB of stack: its calls reach deepest into the system (the user's token, the
            // access check, the open, the C runtime's reads), whose depth on Windows is not
            // measured here. Its blocks are in its context. Deepest measured: 2,952 bytes on
            // x86_64 and 2,388 on i686 over every kind of request (stack_depth_test), 2,968 on
            // x86_64 in a disk read that stalls (request.stalled_read).
            worker.thread = StartThreadWithStack("file worker", ServeFileWork, &worker, 256 << 10);
            return worker.thread ? &worker : nullptr;
        }
    }
    return nullptr;
}

} // namespace

CountResult DoFileWorkOnThisThread(const char* path, int64_t* spaces, Refusal* refusal)
{
    // Untouched pages of it cost no memory: only the benchmark counts with it.
    static WorkerContext callerContext;
    static const int parts = PrepareDiskCounter(&callerContext.counter, PartsForThisMachine());
    (void)parts;
    return CountFile(&callerContext, path, spaces, refusal);
}

Worker* StartFileWork(const char* path)
{
    AcquireSRWLockExclusive(&workLock);
    Worker* worker = FindFreeWorker();
    if (worker) {
        strncpy(worker->path, path, sizeof worker->path - 1);
        worker->path[sizeof worker->path - 1] = '\0';
        worker->context.progress.steps = 0;
        worker->state = WorkerBusy;
        WakeAllConditionVariable(&workChanged);
    }
    ReleaseSRWLockExclusive(&workLock);
    return worker;
}

CountResult FinishFileWork(Worker* worker, int64_t* spaces, Refusal* refusal)
{
    *spaces = 0;
    *refusal = NotRefused;
    if (!worker) {
        *refusal = NoFreeWorker;
        return CountCantOpen;
    }
    AcquireSRWLockExclusive(&workLock);
    LONG progress = worker->context.progress.steps;
    DWORD lastProgress = GetTickCount();
    while (worker->state == WorkerBusy && !workStopped) {
        SleepConditionVariableSRW(&workChanged, &workLock, FileWorkIdleLimitMs / 4, 0);
        DWORD now = GetTickCount();
        if (worker->context.progress.steps != progress) {
            progress = worker->context.progress.steps;
            lastProgress = now;
        } else if (worker->state == WorkerBusy && now - lastProgress >= FileWorkIdleLimitMs) {
            worker->context.progress.leftBehind = 1; // it frees itself when its call returns
            ReleaseSRWLockExclusive(&workLock);
            return CountReadError;
        }
    }
    // Work that the stop came to, done or not, has no result: the stop has given its request up.
    if (workStopped) {
        if (worker->state == WorkerBusy)
            worker->context.progress.leftBehind = 1; // it ends at its next step, and frees itself
        else
            worker->state = WorkerFree;
        ReleaseSRWLockExclusive(&workLock);
        return CountStopped;
    }
    CountResult result = worker->result;
    *spaces = worker->spaces;
    *refusal = worker->refusal;
    worker->state = WorkerFree;
    ReleaseSRWLockExclusive(&workLock);
    return result;
}

void StopFileWork()
{
    AcquireSRWLockExclusive(&workLock);
    workStopped = true;
    for (Worker& worker : workers) {
        if (worker.state == WorkerBusy)
            worker.context.progress.leftBehind = 1;
    }
    WakeAllConditionVariable(&workChanged);
    ReleaseSRWLockExclusive(&workLock);
}

void ResumeFileWorkForTesting()
{
    AcquireSRWLockExclusive(&workLock);
    workStopped = false;
    ReleaseSRWLockExclusive(&workLock);
}
