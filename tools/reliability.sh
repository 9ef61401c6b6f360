#!/usr/bin/env bash
# The reliability suite: hostile request texts, faults, restarts, a soak with clients taking turns
# and a plain user's access, against the service under Wine's service manager, in a prefix of its
# own (build/reliability/wineprefix). Prints one line per scenario and "N passed, N failed".
#   tools/reliability.sh           the short run (as in the test command)
#   tools/reliability.sh --long    30,000 fuzzed requests, 200 start/stop cycles, 100,000 soak requests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/wine-env.sh

tools/install-deps.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target korvel_service korvel_reliability >/dev/null

prefix=$root/build/reliability/wineprefix
export WINEPREFIX=$prefix
tools/wine-prefix.sh start "$prefix"
trap 'tools/wine-prefix.sh stop "$prefix"' EXIT
"$WINE64" "$root/build/win64/reliability/korvel_reliability.exe" \
  "$(winpath "$root/build/win64/service/KorvelService.exe")" "$@" </dev/null
