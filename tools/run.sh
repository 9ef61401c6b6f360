#!/usr/bin/env bash
# The main job: installs what is missing, builds, makes a Wine prefix of its own
# (build/demo/wineprefix), installs and starts the service under Wine's service manager with the
# Windows install scripts, counts the spaces of the files named (the samples/ files when none
# are), prints the results and the tail of C:\logfile.log, then stops and removes the service and
# ends the prefix's Wine processes.
# It runs the shipping 32-bit build (build/win32) under Wine's 32-bit loader; --64 runs the 64-bit
# build instead.
#   tools/run.sh [--64] [FILE...]
# Exit status: that of the client command (0 when every file was counted), or 1 when a step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/wine-env.sh

step() { printf '\n== %s\n' "$*"; }
fail() { echo "run: $*" >&2; exit 1; }

target=win32 bits=32
if [ "${1:-}" = --64 ]; then
  target=win64 bits=64
  shift
fi
files=()
for file in "$@"; do
  [ -f "$file" ] || fail "$file: no such file"
  files+=("$(winpath "$(realpath "$file")")")
done

step "Installing what is missing"
tools/install-deps.sh || fail "installing the Debian packages failed"
step "Building the $bits-bit programs (build/$target)"
{ cmake --preset $target >/dev/null && cmake --build --preset $target --target korvel_service korvel_count >/dev/null; } ||
  fail "the build failed; run 'cmake --build --preset $target' to see why"

prefix=$root/build/demo/wineprefix
export WINEPREFIX=$prefix
step "Making the Wine prefix $prefix"
tools/wine-prefix.sh start "$prefix" || fail "the Wine prefix could not be set up"
scripts=$(winpath "$root/install")
script() { "$WINE64" cmd /c "$scripts\\$1" "${@:2}" </dev/null 2>&1 | tr -d '\r'; }
cleanup() {
  step "Stopping and removing the service"
  script stop-service.cmd || true
  wait_state STOPPED || true
  script uninstall-service.cmd || true
  tools/wine-prefix.sh stop "$prefix"
}

# A fresh log for this run; samples go to a short path (a request path holds 79 characters).
rm -f "$prefix/drive_c/logfile.log"
mkdir -p "$prefix/drive_c/korvel-samples"
cp samples/* "$prefix/drive_c/korvel-samples/"
if [ ${#files[@]} -eq 0 ]; then
  for sample in samples/*; do files+=("C:\\korvel-samples\\$(basename "$sample")"); done
fi

step "Installing and starting the $bits-bit service"
script uninstall-service.cmd >/dev/null || true
trap cleanup EXIT
script install-service.cmd "$(winpath "$root/build/$target/service/KorvelService.exe")" || fail "the service could not be installed"
script start-service.cmd || fail "the service did not start; see $prefix/drive_c/logfile.log"

count=$(winpath "$root/build/$target/client/KorvelCount.exe")
# The service reports start-pending before its objects exist: it serves once it has logged its
# first "WaitClient..." (read from Linux, which Wine's share modes do not bind).
for _ in $(seq 100); do
  grep -q 'WaitClient' "$prefix/drive_c/logfile.log" 2>/dev/null && break
  sleep 0.1
done

step "KorvelCount ${files[*]}"
status=0
"$WINE64" "$count" "${files[@]}" </dev/null 2>&1 | tr -d '\r' || status=${PIPESTATUS[0]}

step "The tail of C:\\logfile.log"
tail -n 24 "$prefix/drive_c/logfile.log" | tr -d '\r'
exit "$status"
