#!/usr/bin/env bash
# The test command: installs what is missing, builds the shipping 32-bit target, then builds the
# 64-bit target and runs every test under wine64. A second run rebuilds and reinstalls nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --workflow --preset win32
cmake --workflow --preset win64
