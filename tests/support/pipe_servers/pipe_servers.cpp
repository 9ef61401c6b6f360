#include "pipe_servers.h"

#include <cstring>

namespace {

void Send(HANDLE pipe, const char* text)
{
    DWORD written = 0;
    WriteFile(pipe, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

} // namespace

HANDLE CreateServedPipe(const char* name)
{
    return CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

bool ServePipe(HANDLE pipe, const char* mode)
{
    bool known = true;
    ConnectNamedPipe(pipe, nullptr);
    if (strcmp(mode, "cut") == 0) {
        Send(pipe, "a b ");
        FlushFileBuffers(pipe); // returns once the reader has taken the bytes
        DisconnectNamedPipe(pipe);
    } else if (strcmp(mode, "slow") == 0) {
        Sleep(500);
        Send(pipe, "a b ");
        FlushFileBuffers(pipe);
    } else if (strcmp(mode, "trickle") == 0 || strcmp(mode, "drip") == 0) {
        // Never a pause as long as the service's idle limit: "trickle" is longer in all than
        // that limit, "drip" than the whole time a request may take.
        for (int i = 0, spaces = strcmp(mode, "drip") == 0 ? 45 : 7; i < spaces; ++i) {
            Sleep(1000);
            Send(pipe, " ");
        }
        FlushFileBuffers(pipe);
    } else if (strcmp(mode, "gated") == 0) {
        // A letter every half second keeps the read well inside the service's idle limit, and 25 s
        // in all inside its request limit.
        HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, PipeGateName);
        for (int i = 0; i < 50 && gate && WaitForSingleObject(gate, 500) == WAIT_TIMEOUT; ++i)
            Send(pipe, "x");
        Send(pipe, "a b c d e f g h");
        FlushFileBuffers(pipe);
        if (gate)
            CloseHandle(gate);
    } else if (strcmp(mode, "silent") == 0) {
        Sleep(60000);
    } else {
        known = false;
    }
    CloseHandle(pipe);
    return known;
}

DWORD WINAPI ServePipeSlowly(void* pipe)
{
    ServePipe(pipe, "slow");
    return 0;
}
