#pragma once

// The parts of the benchmark: throughput and the size sweep, round trips, and the report they all
// print to.

#include "client_channel.h"
#include "count/count_result.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t MiB = 1 << 20;

// The figures the targets are checked against, gathered for the summary at the end.
struct TargetFigures {
    double routineToLimit = 0;
    double routineToOneThread = 0;
    double routineToNaive = 0;
    double floorToLimit = 0; // the reads with each block's bytes read once, against the raw reads; 0: not measured
    bool sweepGrows = true; // each size of the sweep took longer than the one before
    uint64_t leastPeakKiB = UINT64_MAX;
    uint64_t mostPeakKiB = 0;
    double roundTripToPartnerIdle = 0;
    double roundTripToPartnerBusy = 0;
    double requestToFloorIdle = 0; // a small-file request against the work it cannot leave out
    double requestToFloorBusy = 0;
};
extern TargetFigures targetFigures;

// The report: each line goes to standard output and to the table file, once one is open.
void OpenReport(const char* tablePath);
void CloseReport();
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line a target, with this run's figure and whether it holds.
void SayTargets();

// Seconds on the performance counter.
double Now();
// The median of a set of timings (sorts them).
double Median(std::vector<double>* micros);
// A figure that swings from run to run, judged on the median of its repeats, with their spread.
struct Spread {
    double least, median, most;
};
Spread SpreadOf(std::vector<double> values);
// "(min, median, max)" of a spread, each scaled by scale, with decimals decimals.
std::string SpreadText(const Spread& spread, int decimals = 3, double scale = 1);

// A file of text (spaces, words, CR LF) of the given size in dir, made once and then reused.
std::string MakeFile(const std::string& dir, uint64_t size);
// Counts the 1 GiB file at path in-process: raw reads, the service's routine and the ways it could
// be done instead.
void Throughput(const std::string& path);
// The count in 1, 2, 4 and so on parts and as the service chooses, at sizes around PartsFrom,
// in-process; writes two halves and the service's choice to partsPath, when given, for the picture.
void WherePartsPay(const std::string& dir, const char* partsPath);
// The size from which a count uses all of the machine's parts.
uint64_t AllPartsFrom();
// The processor's name and its cores, for the report's first line.
std::string ProcessorLine();
// One timing for the cold runs of tools/bench.sh: "service" asks the running service to count
// path, "raw" reads it with ReadFile in 1 MiB blocks, "count" counts it in-process on the threads
// the service picks, "count-16mib-runs" the same with the replaced longest run. Prints the seconds.
int TimeOnce(ClientChannel* client, const char* mode, const std::string& path);
// The counting design that the two halves (and then the parts) replaced: the next 1 MiB block read ahead on a second
// thread while the calling thread counts. Leaves the file open.
CountResult CountDiskFileReadAhead(HANDLE file, int64_t* spaces);
// The design that the shared runs replaced: the file cut into parts fixed before the count, one
// for each of parts threads (at most 8). Leaves the file open.
CountResult CountDiskFileInStaticParts(HANDLE file, int parts, int64_t* spaces);
// A plain read of every byte of a block in 64-byte steps (AVX2, size a multiple of 64, bytes
// aligned to 32): what any count must pay at least after the copy.
int64_t ReadEveryByte(const char* bytes, size_t size);
// The count's own work per block, in the cache and after ReadFile's copy, on one thread, with the
// 1 GiB file at path.
void CountKernelCost(const std::string& path);
// Requests through the service for files of 1 MiB to 1 GiB; writes the sweep to sweepPath.
void Sweep(ClientChannel* client, const std::string& dir, const char* sweepPath);

// One request through the client library; true when it got a reply.
bool Ask(ClientChannel* client, const std::string& path, char* reply, size_t size);
// Round trips of small-file requests, beside partner processes doing parts of a request's work.
void RoundTrip(ClientChannel* client, const std::string& dir);
// Each step of a small-file request's own work timed alone, in-process, beside the whole.
void RequestSteps(const std::string& smallPath);
// The client library's calls from this process: a kept channel, a fresh one, and the DLL's.
void ClientCalls(ClientChannel* client, const std::string& smallPath);
// The partner's side, run as "korvel_bench pong MODE ROUNDS PATH".
int Pong(const char* mode, int rounds, const char* path);
