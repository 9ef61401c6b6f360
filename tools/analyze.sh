#!/usr/bin/env bash
# The analyzers' lane of the test command: gcc's -fanalyzer and clang-tidy (the checks of
# .clang-tidy) over the product's code, service/, channel/, server/, log/ and client/ (not the
# tests, the benchmark or the reliability suite). Fails on any finding. The findings and a summary
# are printed and kept in build/analyze/analysis-output.txt.
#   tools/analyze.sh [--no-install] [SOURCE...]
# SOURCEs (paths from the checkout's root, such as log/log.cpp) limit it to those files. --no-install skips tools/install-deps.sh (the test command has run it).
# Both analyzers read the commands of the analyze preset's compile database (build/analyze,
# configured only, nothing built): gcc compiles each source with -fanalyzer and keeps no object;
# clang-tidy reads it with clang on the 64-bit mingw-w64 target (tools/analyze.py).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = --no-install ] && shift || tools/install-deps.sh
mkdir -p build
cmake --preset analyze >build/analyze-configure.txt 2>&1 || { cat build/analyze-configure.txt; exit 1; }
exec python3 tools/analyze.py build/analyze build/analyze/analysis-output.txt "$(nproc)" "$@"
