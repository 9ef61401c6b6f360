#!/usr/bin/env bash
# Coverage of the product by the 64-bit suite: builds it with the product's code instrumented
# (--coverage, no optimisation: the preset "coverage", build/coverage-build), runs its tests under
# Wine as the test command does, and writes a report of every product file's lines and branches
# (service/, channel/, server/, log/, client/; not the tests, the benchmark or the reliability
# suite) into build/coverage/: index.html with a page a file, summary.txt and coverage.csv. Prints
# the summary. Run on demand; not part of the test command. About 4 minutes once the packages are
# installed (docs/testing.md).
#   tools/coverage.sh [CTEST-ARGS...]   e.g. -R Service to run some tests only
# Each program writes its counts beside its objects as it exits (gcov's handler at exit; Wine
# reaches the build's Linux paths as they are), so a process that is killed, or that ends by
# ExitProcess without returning from main, adds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)

tools/install-deps.sh gcovr
cores=$(nproc)
start=$SECONDS
mkdir -p build
tools/wine-prefix.sh template >build/wineprefix-template.txt 2>&1 ||
  { cat build/wineprefix-template.txt; echo "== The Wine prefix could not be made"; exit 1; }
# The 64-bit suite takes the shipping 32-bit build's service and client library (the mixed
# bitness test, the release archive and the Node.js package).
echo "== Building the shipping 32-bit target (build/win32)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$cores"
echo "== Building the 64-bit suite with coverage (build/coverage-build)"
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$cores"
built=$SECONDS

# Counts add up from one run to the next: start from none.
find build/coverage-build -name '*.gcda' -delete
rm -rf build/coverage
mkdir -p build/coverage
status=0
# Its four lanes, as many at once as there are cores (tools/test.sh).
ctest --preset coverage -j "$((cores < 4 ? cores : 4))" "$@" >build/coverage/test-output.txt 2>&1 || status=$?
tested=$SECONDS
# Its prefixes take 1.3 GB each, and the next run copies them from the template in a second.
for prefix in build/coverage-build/wineprefix*; do
  [ -d "$prefix" ] || continue
  tools/wine-prefix.sh stop "$prefix"
  rm -rf "$prefix"
done
tail -n 3 build/coverage/test-output.txt

product="$here/(service|channel|server|log|client)/"
gcovr --root . --filter "$product" --gcov-executable x86_64-w64-mingw32-gcov \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details build/coverage/index.html --html-title "Korvel: coverage by the 64-bit suite" \
  --csv build/coverage/coverage.csv build/coverage-build >build/coverage/gcovr.txt 2>&1 ||
  { cat build/coverage/gcovr.txt; echo "== gcovr failed"; exit 1; }
# gcovr's CSV: filename, line total, covered, percent, branch total, covered, percent, ...
awk -F, 'function pct(c, t) { return t ? sprintf("%5.1f%%", 100 * c / t) : "    -" }
  NR == 1 { printf "%-36s %16s %18s\n", "file", "lines", "branches"; next }
  { printf "%-36s %9s %6s %11s %6s\n", $1, $3 "/" $2, pct($3, $2), $6 "/" $5, pct($6, $5)
    lt += $2; lc += $3; bt += $5; bc += $6 }
  END { printf "%-36s %9s %6s %11s %6s\n", "total", lc "/" lt, pct(lc, lt), bc "/" bt, pct(bc, bt) }' \
  build/coverage/coverage.csv >build/coverage/summary.txt
echo "== Coverage of the product by the 64-bit suite (build/coverage/index.html, uncovered lines there)"
cat build/coverage/summary.txt
echo "== Built in $((built - start)) s, tested in $((tested - built)) s, reported in $((SECONDS - tested)) s, on $cores cores"
[ "$status" -eq 0 ] || echo "== Some tests failed (build/coverage/test-output.txt): the figures are of the run as it went"
exit "$status"
