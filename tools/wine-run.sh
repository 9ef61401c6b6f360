#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (wine64, or 32-bit Wine in a 32-bit one): wine-run.sh PREFIX PROGRAM.exe ARGS...
# CTest uses it as the emulator of every test.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
export WINEPREFIX=$(realpath -m "$1")
shift
wine_for_prefix "$WINEPREFIX"
exec "$WINE" "$@"
