#!/usr/bin/env bash
# The test command: installs what is missing (32-bit execution included), then builds the shipping
# 32-bit target and runs every test against its programs under 32-bit Wine, then does the same
# for the 64-bit target under wine64 (which also runs 64-bit clients against the 32-bit service).
# A second run rebuilds and reinstalls nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
echo "== The shipping 32-bit build (build/win32), its tests run as 32-bit programs"
cmake --workflow --preset win32
echo "== The 64-bit build (build/win64), its tests run as 64-bit programs"
cmake --workflow --preset win64
