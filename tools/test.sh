#!/usr/bin/env bash
# The test command: installs what is missing (32-bit execution included), builds the shipping
# 32-bit target and the 64-bit target, then runs both test suites, each in the Wine prefixes of its
# own build folder: every test against the 32-bit programs under 32-bit Wine, and every test again
# against the 64-bit programs under wine64 (which also runs 64-bit clients against the 32-bit
# service). What runs at once is sized to the machine's cores (see below). Each suite's output is
# printed whole once it has ended. Then the analyzers' lane (tools/analyze.sh): gcc's -fanalyzer and
# clang-tidy over the product's code, which fails on any finding. A second run rebuilds and
# reinstalls nothing.
#   tools/test.sh --quick: the quick loop instead, the 64-bit build of the service's core and its
#   tests (the log, the path, the request, the count, the channel, the logon, the loop, the threads'
#   stacks) in build/quick; the test that waits out the 30 s request limit and the one of four
#   silent pipes in a row are left to the full command. Once built it takes under a minute on 8 cores and on 2 (docs/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cores=$(nproc)
if [ "${1:-}" = --quick ]; then
  mkdir -p build
  tools/wine-prefix.sh template >build/wineprefix-template.txt 2>&1 ||
    { cat build/wineprefix-template.txt; echo "== The Wine prefix could not be made"; exit 1; }
  start=$SECONDS
  cmake --preset quick >/dev/null
  cmake --build --preset quick -j "$cores"
  ctest --preset quick
  echo "== The quick loop took $((SECONDS - start)) s on $cores cores"
  exit 0
fi
# The Wine prefixes that the tests' prefixes are copied from are made while the builds run.
mkdir -p build
# Two templates: 64-bit Windows, and 32-bit Windows (WINEARCH=win32) for the shipping build's lane
# of what ships where it ships.
(tools/wine-prefix.sh template && tools/wine-prefix.sh template win32) >build/wineprefix-template.txt 2>&1 &
template_pid=$!
for preset in win32 win64; do
  echo "== Building $preset (build/$preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$cores"
done
wait "$template_pid" || { cat build/wineprefix-template.txt; echo "== The Wine prefix could not be made"; exit 1; }

# What runs at once. A suite's tests run in lanes, a Wine prefix each, one test of a lane at a
# time (4 lanes in each suite: tests/CMakeLists.txt), and a test keeps about a core busy while it
# runs (its programs, the prefix's wineserver and, where the kernel runs no 32-bit code, qemu's
# emulation of every 32-bit process). So a suite runs as many lanes at once as there are cores, and
# the two suites run side by side only where each of their 8 lanes has a core; on a smaller
# machine, one after the other: on 2 cores, both suites side by side made tests that take 50 s
# alone run past 120 s.
declare -A lanes=([win32]=4 [win64]=4)
jobs_of() { echo $((cores < lanes[$1] ? cores : lanes[$1])); }
run_suite() { # run_suite PRESET: its tests, their output in build/PRESET/test-output.txt
  local output=build/$1/test-output.txt suite_start=$SECONDS status=0
  ctest --preset "$1" -j "$(jobs_of "$1")" >"$output" 2>&1 || status=$?
  echo "$1: the suite took $((SECONDS - suite_start)) s, $(jobs_of "$1") tests at once on $cores cores" >>"$output"
  return "$status"
}
show_suite() { echo "== $1: build/$1/test-output.txt"; cat "build/$1/test-output.txt"; }
start=$SECONDS
win32_status=0 win64_status=0
if [ "$cores" -ge $((lanes[win32] + lanes[win64])) ]; then
  echo "== The shipping 32-bit build's tests (32-bit programs) and the 64-bit build's tests, side by side"
  run_suite win32 & win32_pid=$!
  run_suite win64 & win64_pid=$!
  wait "$win32_pid" || win32_status=$?
  wait "$win64_pid" || win64_status=$?
  show_suite win32
  show_suite win64
  echo "== Both suites took $((SECONDS - start)) s side by side"
else
  echo "== The shipping 32-bit build's tests (32-bit programs), then the 64-bit build's tests ($cores cores)"
  run_suite win32 || win32_status=$?
  show_suite win32
  run_suite win64 || win64_status=$?
  show_suite win64
  echo "== Both suites took $((SECONDS - start)) s one after the other"
fi

# The analyzers' lane, after the suites: it keeps every core busy for under a minute on 2 cores
# (docs/testing.md), which beside the suites' lanes would only make their tests later.
echo "== The analyzers over the product's code (build/analyze/analysis-output.txt)"
analyze_start=$SECONDS analyze_status=0
tools/analyze.sh --no-install || analyze_status=$?
echo "== The analyzers took $((SECONDS - analyze_start)) s on $cores cores"

[ "$win32_status" -eq 0 ] || echo "== The win32 suite failed"
[ "$win64_status" -eq 0 ] || echo "== The win64 suite failed"
[ "$analyze_status" -eq 0 ] || echo "== The analyzers found what must be fixed (build/analyze/analysis-output.txt)"
[ "$win32_status" -eq 0 ] && [ "$win64_status" -eq 0 ] && [ "$analyze_status" -eq 0 ]
