#!/usr/bin/env bash
# A disk file whose every read stalls for two minutes, for real: a FUSE file system
# (stalled_read_fs.py) mounted in the test prefix's drive C:, which Wine takes for a local disk.
# stalled_read_test.exe asks the service for its count, then for another file's.
#   stalled_read_test.sh PREFIX SOURCE_DIR TEST_EXE
# Mounting needs root and /dev/fuse; without them the test is skipped (exit 77).
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 exe=$3
. "$source/tools/wine-env.sh"
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
  echo "skipped: a FUSE mount needs root and /dev/fuse"
  exit 77
fi
mountpoint=$prefix/drive_c/korvel-stalled
fs_pid=
cleanup() {
  # The file system goes first: a read still waiting in it then fails at once.
  if [ -n "$fs_pid" ]; then kill -KILL "$fs_pid" 2>/dev/null || true; wait "$fs_pid" 2>/dev/null || true; fi
  # A file system whose process has gone leaves its mount point unreadable ("not connected"),
  # which mountpoint(1) cannot tell: unmount whatever is there.
  umount -l "$mountpoint" 2>/dev/null || true
}
trap cleanup EXIT
cleanup
mkdir -p "$mountpoint"
# Debian's python3, which finds Debian's fusepy in /usr/lib/python3/dist-packages.
/usr/bin/python3 "$source/tests/scripts/stalled_read_fs.py" "$mountpoint" 120 & fs_pid=$!
# Mounted, and serving: its one file is there (a lookup does not stall, only reads do).
for _ in $(seq 100); do mountpoint -q "$mountpoint" && [ -e "$mountpoint/stalled.txt" ] && break; sleep 0.1; done
[ -e "$mountpoint/stalled.txt" ] || { echo "FAIL: the FUSE file system did not mount"; exit 1; }
export WINEPREFIX=$prefix
# The program's workers left behind still wait in the file system's reads, and would hold its exit
# for the two minutes: once its tests have run, the file system goes, and those reads fail at once.
output=$prefix/../stalled-read-test.txt
"$WINE64" "$exe" >"$output" 2>&1 </dev/null & test_pid=$!
while kill -0 "$test_pid" 2>/dev/null && ! grep -q '^\[==========\] .* ran\.' "$output"; do sleep 0.5; done
kill -KILL "$fs_pid" 2>/dev/null || true
status=0
wait "$test_pid" || status=$?
tr -d '\r' <"$output"
exit "$status"
