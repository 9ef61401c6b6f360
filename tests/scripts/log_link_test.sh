#!/usr/bin/env bash
# A link at the log's name, made from Linux before the service starts, as a user could make one
# while the log is absent (rotated away, or before the first start): C:\logfile.log becomes a
# symbolic link to a file, a hard link to it, and a symbolic link to a file that does not exist.
# log_link_test.exe checks each time that requests are answered, that nothing is written through
# the link, and that the log is written again once the link is gone.
#   log_link_test.sh PREFIX SOURCE_DIR TEST_EXE
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 exe=$3
. "$source/tools/wine-env.sh"
export WINEPREFIX=$prefix
c=$prefix/drive_c
log=$c/logfile.log
victim=$c/korvel-victim.txt
cleanup() { rm -f "$log" "$victim" "$c/korvel-absent.txt"; }
# A test that fails ends the script with its status.
trap cleanup EXIT
for kind in symbolic hard dangling; do
  cleanup
  text=$'a script an administrator runs\r\n'
  printf '%s' "$text" >"$victim"
  case $kind in
  symbolic) ln -s "$victim" "$log" ;;
  hard) ln "$victim" "$log" ;;
  dangling) ln -s "$c/korvel-absent.txt" "$log" ;;
  esac
  echo "== a $kind link at the log's name"
  if [ "$kind" = dangling ]; then
    linked='C:\korvel-absent.txt' content=
  else
    linked='C:\korvel-victim.txt' content=$text
  fi
  export KORVEL_LINKED_FILE=$linked KORVEL_LINKED_CONTENT=$content
  "$WINE64" "$exe" --gtest_filter=LogAtALink.ServesWithoutWritingThroughTheLink
  rm "$log"
  "$WINE64" "$exe" --gtest_filter=LogAtALink.LogsAgainOnceTheLinkIsGone
done
