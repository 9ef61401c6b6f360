#include "bench.h"
#include "count/disk_count.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

TargetFigures targetFigures;

namespace {

FILE* table = nullptr;

const char* Verdict(bool holds)
{
    return holds ? "holds" : "missed";
}

} // namespace

void OpenReport(const char* tablePath)
{
    table = fopen(tablePath, "w");
}

void CloseReport()
{
    if (table)
        fclose(table);
    // With the pointer cleared, a later Say skips the closed file and a second CloseReport does
    // nothing.
    table = nullptr;
}

void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char line[512];
    // The text is formatted once, since a va_list can be walked only once, and then written to
    // both places. A line beyond 511 characters is cut there and loses its line break.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stdout);
    // Flushed at each line so that progress shows during a long run, even when the output goes to
    // a pipe.
    fflush(stdout);
    if (table)
        fputs(line, table);
}

// Reorders the caller's vector, which must not be empty. With an even number of values it takes
// the upper of the middle two: of 2000 it returns the one at index 1000.
double Median(std::vector<double>* micros)
{
    std::sort(micros->begin(), micros->end());
    return (*micros)[micros->size() / 2];
}

// Sorts its own copy, so the caller's timings keep their order. The values must not be empty; of
// nine, the median is the one at index 4.
Spread SpreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return Spread{values.front(), values[values.size() / 2], values.back()};
}

std::string SpreadText(const Spread& spread, int decimals, double scale)
{
    char text[112];
    snprintf(text, sizeof text, "(%.*f, %.*f, %.*f)", decimals, spread.least * scale, decimals, spread.median * scale,
             decimals, spread.most * scale);
    return text;
}

double Now()
{
    // The frequency does not change while the system runs, so it is asked for once, at the first
    // call.
    static LARGE_INTEGER frequency = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Only the difference between two calls has a meaning. At 10,000,000 ticks a second,
    // 25,000,000 ticks apart come out as 2.5 s.
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One line a target: its figure from this run and whether it holds. Figures only: nothing fails.
void SayTargets()
{
    char figure[64];
    Say("\nTargets, this run\n");
    snprintf(figure, sizeof figure, "%.2f", targetFigures.routineToLimit);
    Say("%-46s %-24s %s\n", "counting >= 0.90 x the best raw read (medians)", figure, Verdict(targetFigures.routineToLimit >= 0.90));
    // Where the reads are bound by the cores, not the memory, a count pays its read of every byte
    // on top of the copy: the floor shows how near 0.90 any count can come on this machine.
    if (targetFigures.floorToLimit > 0)
        Say("  (information: the floor, the same reads with each block's bytes read once, is %.2f of the limit)\n",
            targetFigures.floorToLimit);
    snprintf(figure, sizeof figure, "%.2fx", targetFigures.routineToOneThread);
    Say("%-46s %-24s %s\n", "counting faster than the one-thread routine", figure,
        Verdict(targetFigures.routineToOneThread > 1));
    snprintf(figure, sizeof figure, "%s, from %u MiB", targetFigures.sweepGrows ? "yes" : "no",
             static_cast<unsigned>(PartsFrom >> 20));
    Say("%-46s %-24s %s\n", "the sweep grows with the file size (medians)", figure,
        Verdict(targetFigures.sweepGrows));
    snprintf(figure, sizeof figure, "%.0fx", targetFigures.routineToNaive);
    Say("%-46s %-24s %s\n", "counting >= 100 x the naive fgetc loop", figure, Verdict(targetFigures.routineToNaive >= 100));
    // The service's buffers are fixed: a working set that grows with the file would be a leak or
    // a heap buffer. 1 MiB of slack is far below the 1 GiB that the sweep's files grow by; from
    // AllPartsFrom on, every part's block and thread are in use at every size.
    uint64_t growth = targetFigures.mostPeakKiB - targetFigures.leastPeakKiB;
    snprintf(figure, sizeof figure, "+%llu KiB, %u MiB..1 GiB", static_cast<unsigned long long>(growth),
             static_cast<unsigned>(AllPartsFrom() >> 20));
    Say("%-46s %-24s %s\n", "service peak memory flat in the file size", figure, Verdict(growth < 1024));
    snprintf(figure, sizeof figure, "%.2f idle, %.2f busy", targetFigures.roundTripToPartnerIdle,
             targetFigures.roundTripToPartnerBusy);
    Say("%-46s %-24s %s\n", "round trip <= 1.05 x a partner doing the work", figure,
        Verdict(targetFigures.roundTripToPartnerIdle <= 1.05 && targetFigures.roundTripToPartnerBusy <= 1.05));
    snprintf(figure, sizeof figure, "%.2f idle, %.2f busy", targetFigures.requestToFloorIdle,
             targetFigures.requestToFloorBusy);
    Say("%-46s %-24s %s\n", "request <= 1.15 x its floor", figure,
        Verdict(targetFigures.requestToFloorIdle <= 1.15 && targetFigures.requestToFloorBusy <= 1.15));
}
