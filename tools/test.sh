#!/usr/bin/env bash
# The test command: installs what is missing (32-bit execution included), builds the shipping
# 32-bit target and the 64-bit target, then runs both test suites side by side, each in the Wine
# prefix of its own build folder: every test against the 32-bit programs under 32-bit Wine, and
# every test again against the 64-bit programs under wine64 (which also runs 64-bit clients
# against the 32-bit service). Each suite's output is printed whole once both have ended. A
# second run rebuilds and reinstalls nothing.
#   tools/test.sh --quick: the quick loop instead, the 64-bit build of the service's core and its
#   tests (the log, the path, the request, the count, the channel, the logon, the loop, the threads'
#   stacks) in build/quick; the one test that waits out the 30 s request limit is left to the full
#   command.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
if [ "${1:-}" = --quick ]; then
  mkdir -p build
  tools/wine-prefix.sh template >build/wineprefix-template.txt 2>&1 ||
    { cat build/wineprefix-template.txt; echo "== The Wine prefix could not be made"; exit 1; }
  start=$SECONDS
  cmake --preset quick >/dev/null
  cmake --build --preset quick -j "$(nproc)"
  ctest --preset quick
  echo "== The quick loop took $((SECONDS - start)) s"
  exit 0
fi
# The Wine prefixes that the tests' prefixes are copied from are made while the builds run.
mkdir -p build
# Two templates: 64-bit Windows, and 32-bit Windows (WINEARCH=win32) for the shipping build's lane
# of what ships where it ships.
(tools/wine-prefix.sh template && tools/wine-prefix.sh template win32) >build/wineprefix-template.txt 2>&1 &
template_pid=$!
jobs=$(nproc)
for preset in win32 win64; do
  echo "== Building $preset (build/$preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
wait "$template_pid" || { cat build/wineprefix-template.txt; echo "== The Wine prefix could not be made"; exit 1; }

# The suites share nothing: named objects, the log and the service manager all belong to a
# prefix's own wineserver. Most of a suite's time is spent waiting on Wine, so two run in little
# more time than the longer one alone.
run_suite() { # run_suite PRESET: its tests, their output in build/PRESET/test-output.txt
  local output=build/$1/test-output.txt suite_start=$SECONDS status=0
  ctest --preset "$1" >"$output" 2>&1 || status=$?
  echo "$1: the suite took $((SECONDS - suite_start)) s" >>"$output"
  return "$status"
}
echo "== The shipping 32-bit build's tests (32-bit programs) and the 64-bit build's tests, side by side"
start=$SECONDS
run_suite win32 & win32_pid=$!
run_suite win64 & win64_pid=$!
win32_status=0 win64_status=0
wait "$win32_pid" || win32_status=$?
wait "$win64_pid" || win64_status=$?
for preset in win32 win64; do
  echo "== $preset: build/$preset/test-output.txt"
  cat "build/$preset/test-output.txt"
done
echo "== Both suites took $((SECONDS - start)) s side by side"
[ "$win32_status" -eq 0 ] || echo "== The win32 suite failed"
[ "$win64_status" -eq 0 ] || echo "== The win64 suite failed"
[ "$win32_status" -eq 0 ] && [ "$win64_status" -eq 0 ]
