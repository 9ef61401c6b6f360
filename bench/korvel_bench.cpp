// korvel_bench DIR TABLE SWEEP PARTS: measures, with the service running under the service manager,
//   - a 1 GiB file in the page cache read raw with ReadFile (the limit), counted by the service's
//     routine in-process, and counted by a naive fgetc text-mode loop;
//   - requests through the service for files of 1 MiB to 1 GiB, with the service's memory after each;
//   - the round trip of small-file requests next to a bare two-event ping-pong between two processes,
//     and next to the same ping-pong with a request's log lines and count done by the partner;
// Prints a table, writes it to TABLE, the sweep to SWEEP (size, seconds, service memory) and the
// in-process counts to PARTS (size, and milliseconds in two halves and in the parts the service picks).
// korvel_bench pong MODE ROUNDS PATH: the ping-pong partner it starts itself.
// korvel_bench once service|raw|count|count-16mib-runs PATH: one timing of a cold run (see TimeOnce).
// korvel_bench round-trips DIR: the round trips alone, with their targets.
// korvel_bench steps FILE: a small-file request's steps alone, in-process, on FILE.
// korvel_bench counting DIR: the in-process counting tables alone.
// korvel_bench client-calls FILE: the client library's calls (KorvelClient.dll on the path): on a
//   kept channel, the channel's open, and KorvelClient.dll's; tools/bench.sh runs it right before
//   the Node.js lines, whose targets are read against its kept-channel line.

#include "bench.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "pong") == 0)
        return Pong(argv[2], atoi(argv[3]), argv[4]);
    ClientChannel client;
    DWORD error = 0;
    if (argc == 4 && strcmp(argv[1], "once") == 0) {
        bool viaService = strcmp(argv[2], "service") == 0;
        if (viaService && OpenClientChannel(&client, &error) != ClientOk)
            return 1;
        return TimeOnce(&client, argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "steps") == 0) {
        RequestSteps(argv[2]);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "round-trips") == 0) {
        if (OpenClientChannel(&client, &error) != ClientOk)
            return 1;
        CreateDirectoryA(argv[2], nullptr);
        RoundTrip(&client, argv[2]);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "counting") == 0) {
        CreateDirectoryA(argv[2], nullptr);
        std::string large = MakeFile(argv[2], 1024 * MiB);
        Throughput(large);
        CountKernelCost(large);
        WherePartsPay(argv[2], nullptr);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "client-calls") == 0) {
        if (OpenClientChannel(&client, &error) != ClientOk)
            return 1;
        ClientCalls(&client, argv[2]);
        return 0;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: korvel_bench DIR TABLE SWEEP PARTS\n");
        return 2;
    }
    std::string dir = argv[1];
    CreateDirectoryA(dir.c_str(), nullptr);
    OpenReport(argv[2]);

    if (OpenClientChannel(&client, &error) != ClientOk) {
        fprintf(stderr, "korvel_bench: the service is not running (error %lu)\n", error);
        return 1;
    }
    // The shipping build is 32-bit, but on this machine 32-bit code runs under CPU emulation,
    // whose timings say nothing about Windows: the figures are those of the 64-bit build.
    Say("Korvel benchmark on %s: the %d-bit service and programs (timings of 32-bit code under "
        "emulation would say nothing about Windows)\n", ProcessorLine().c_str(), static_cast<int>(sizeof(void*) * 8));
    std::string large = MakeFile(dir, 1024 * MiB);
    Throughput(large);
    CountKernelCost(large);
    WherePartsPay(dir, argv[4]);
    Sweep(&client, dir, argv[3]);
    RoundTrip(&client, dir);
    SayTargets();
    CloseClientChannel(&client);
    CloseReport();
    return 0;
}
