#!/usr/bin/env bash
# Runs a Windows program under wine64 in the given prefix: wine-run.sh PREFIX PROGRAM.exe ARGS...
# CTest uses it as the emulator of every test.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
export WINEPREFIX=$(realpath -m "$1")
shift
exec "$WINE64" "$@"
