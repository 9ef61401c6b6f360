// The client library's cost in each form a program can call it: the exchange on a kept channel,
// the channel's open and close alone, and KorvelClient.dll's KorvelCountSpacesW, as the Node
// package calls it, all in this process, in turns.
#include "bench.h"
#include "count_request.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using CountSpacesW = int(KORVEL_CALL*)(const wchar_t*, unsigned long, long long*);

// Each round makes four timed calls, each after its own pause, so the pauses alone take about 2000
// x 4 x 3 ms = 24 s.
constexpr int Rounds = 2000;
constexpr DWORD PauseMs = 3;

} // namespace

void ClientCalls(ClientChannel* client, const std::string& smallPath)
{
    HMODULE dll = LoadLibraryA("KorvelClient.dll");
    // A null dll leaves the pointer null as well, so the one test below covers both a DLL that did
    // not load and an export that was not found.
    auto countSpacesW = dll ? reinterpret_cast<CountSpacesW>(reinterpret_cast<void*>(GetProcAddress(dll, "KorvelCountSpacesW"))) : nullptr;
    if (!countSpacesW) {
        Say("\nClient calls: left out, KorvelClient.dll is not on the path (error %lu)\n", GetLastError());
        return;
    }
    wchar_t widePath[1024];
    // The length of -1 takes in the terminating null, so widePath comes out terminated.
    MultiByteToWideChar(CP_ACP, 0, smallPath.c_str(), -1, widePath, 1024);
    std::vector<double> kept, keptW, openClose, dllCall;
    char reply[100];
    // The pause ends before the clock starts, so it is no part of the figure. Now gives seconds,
    // and 1e6 turns them into microseconds: 0.00025 s is kept as 250.
    auto time = [](std::vector<double>* micros, auto call) {
        Sleep(PauseMs);
        double start = Now();
        call();
        micros->push_back((Now() - start) * 1e6);
    };
    // The four forms take turns within a round, so a slow spell of the machine falls on all of
    // them and not on one alone.
    for (int i = 0; i < Rounds; ++i) {
        time(&kept, [&] { Ask(client, smallPath, reply, sizeof reply); });
        time(&keptW, [&] {
            CountRequest request;
            RequestCountW(client, widePath, 10000, &request);
        });
        // The close is inside the timed span too, but runs only after an open that succeeded.
        time(&openClose, [&] {
            ClientChannel fresh;
            DWORD error = 0;
            if (OpenClientChannel(&fresh, &error) == ClientOk)
                CloseClientChannel(&fresh);
        });
        time(&dllCall, [&] {
            long long spaces = 0;
            countSpacesW(widePath, 10000, &spaces);
        });
    }
    Say("\nClient calls of a small-file request, in-process, %d each after a %lu ms pause, microseconds\n", Rounds,
        static_cast<unsigned long>(PauseMs));
    Say("%-56s %9s\n", "call", "median");
    Say("%-56s %9.1f\n", "the exchange on a kept channel (the C library)", Median(&kept));
    Say("%-56s %9.1f\n", "RequestCountW on a kept channel", Median(&keptW));
    Say("%-56s %9.1f\n", "the channel's open and close alone", Median(&openClose));
    Say("%-56s %9.1f\n", "KorvelCountSpacesW from KorvelClient.dll", Median(&dllCall));
    // countSpacesW points into the DLL, so it is unloaded only after the last call through it.
    FreeLibrary(dll);
}
