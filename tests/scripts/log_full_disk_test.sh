#!/usr/bin/env bash
# The log on a full disk, for real: a file on an 8 KiB tmpfs, half of it taken by a filler, is
# bind-mounted over C:\logfile.log of the test prefix (a link would be refused as not the log); log_full_disk_test.exe fills it, then, with the
# filler gone, logs again; then fills it once more to tear a line that cannot be cut back.
#   log_full_disk_test.sh PREFIX SOURCE_DIR TEST_EXE
# Mounting needs root; without it the test is skipped (exit 77).
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 exe=$3
. "$source/tools/wine-env.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: mounting the small filesystem needs root"
  exit 77
fi
disk=$prefix/../korvel-full-disk
log=$prefix/drive_c/logfile.log
cleanup() {
  if mountpoint -q "$log"; then umount "$log"; fi
  rm -f "$log"
  if mountpoint -q "$disk"; then umount "$disk"; fi
}
trap cleanup EXIT
mkdir -p "$disk"
cleanup
mount -t tmpfs -o size=8k,mode=0777 korvel-full-disk "$disk" || { echo "FAIL: tmpfs could not be mounted"; exit 1; }
head -c 4096 /dev/zero >"$disk/filler"
: >"$disk/logfile.log"
: >"$log"
mount --bind "$disk/logfile.log" "$log" || { echo "FAIL: the log could not be bind-mounted"; exit 1; }
export WINEPREFIX=$prefix
export KORVEL_FULL_DISK="Z:$(realpath "$disk" | tr / '\\')"
"$WINE64" "$exe" --gtest_filter=LogOnAFullDisk.KeepsEveryLineWholeAndServesOnWhenTheDiskFills
rm "$disk/filler"
"$WINE64" "$exe" --gtest_filter=LogOnAFullDisk.LogsWholeLinesAgainOnceThereIsRoom
: >"$disk/logfile.log"
head -c 4096 /dev/zero >"$disk/filler"
"$WINE64" "$exe" --gtest_filter=LogOnAFullDisk.StartsTheNextLineOnItsOwnWhenATornLineCannotBeCutBack
