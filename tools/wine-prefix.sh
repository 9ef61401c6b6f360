#!/usr/bin/env bash
# Sets up or tears down a Wine prefix of its own for the tests or the demo; it runs both 64-bit and
# 32-bit programs.
#   wine-prefix.sh start DIR [win32]   make DIR a ready prefix (once) and keep its wineserver
#                              running; with win32, a prefix of 32-bit Windows (WINEARCH=win32),
#                              where only 32-bit programs run, as on the platform that ships
#   wine-prefix.sh stop DIR    end every Wine process of the prefix
#   wine-prefix.sh template [win32]   make the template that such prefixes are copied from, if it is not there
# A kept wineserver matters: without it, services die when the last ordinary process exits.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"

usage="usage: wine-prefix.sh start|stop DIR [win32], or wine-prefix.sh template [win32]"
action=${1:?$usage}
[ "$action" = template ] || export WINEPREFIX=$(realpath -m "${2:?$usage}")
arch=${3:-}
[ "$action" != template ] || arch=${2:-}
# Every prefix of the project is a copy of one made once: making a prefix takes tens of seconds, a
# copy about one.
template=$(realpath -m "$(dirname "$0")/../build/wineprefix-template${arch:+-$arch}")

# The marker holds the version of the set-up below; a prefix made by an older one is made anew,
# and so is one made while 32-bit programs could not run (its syswow64 is empty).
setup_version=3
if [ "$arch" = win32 ]; then
  # Made and run by the 32-bit loader and server; its system32 is 32-bit, and it has no syswow64.
  WINE=$WINE32 WINESERVER=$WINESERVER32 system32=system32
else
  WINE=$WINE64 WINESERVER=$WINESERVER64 system32=syswow64
fi
[ "$action" != stop ] || wine_for_prefix "$WINEPREFIX"
ready() { [ "$(cat "$1/.korvel-ready" 2>/dev/null)" = "$setup_version" ] && [ -f "$1/drive_c/windows/$system32/kernel32.dll" ]; }

# make DIR: a new prefix, set up for the tests, its wineserver ended.
make_prefix() (
  export WINEPREFIX=$1
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # Plain wineboot: "wineboot -i" was seen to leave two service managers running.
  if [ "$arch" = win32 ]; then WINEARCH=win32 "$WINE" wineboot >/dev/null 2>&1; else "$WINE" wineboot >/dev/null 2>&1; fi
  "$WINESERVER" -w
  # A crashing program must fail its test, not start Wine's debugger and hang.
  "$WINE" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /f >/dev/null 2>&1 || true
  "$WINESERVER" -w
  # A network share, \\korvel-host\share, and a network drive, N:, both on drive_c/korvel-share,
  # so that the refusal of paths that leave the machine can be shown: Wine serves UNC paths from
  # dosdevices/unc, and reports a drive as remote when HKLM\Software\Wine\Drives says
  # "network" as its wineserver starts.
  mkdir -p "$WINEPREFIX/drive_c/korvel-share" "$WINEPREFIX/dosdevices/unc/korvel-host"
  ln -sfn ../../../drive_c/korvel-share "$WINEPREFIX/dosdevices/unc/korvel-host/share"
  ln -sfn ../drive_c/korvel-share "$WINEPREFIX/dosdevices/n:"
  "$WINE" reg add 'HKLM\Software\Wine\Drives' /v n: /d network /f >/dev/null 2>&1
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w
  if [ ! -f "$WINEPREFIX/drive_c/windows/$system32/kernel32.dll" ]; then
    echo "wine-prefix: $WINEPREFIX has no 32-bit system files: 32-bit programs do not run here (tools/install-deps.sh sets that up)" >&2
    exit 1
  fi
  echo "$setup_version" >"$WINEPREFIX/.korvel-ready"
)

# The template, made by whoever comes first; prefixes started at once take turns at it.
make_template() {
  mkdir -p "$(dirname "$template")"
  (
    flock 9
    ready "$template" || make_prefix "$template"
  ) 9>"$template.lock"
}

case $action in
template)
  make_template
  ;;
start)
  # A server left from an earlier run (persistent, or still shutting down) would make the
  # new "-p" do nothing; end it first.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  if ! ready "$WINEPREFIX"; then
    make_template
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    cp -a "$template" "$WINEPREFIX"
  fi
  # Its output must not hold the caller's pipes open (CTest waits for them to close).
  "$WINESERVER" -p </dev/null >/dev/null 2>&1
  # The first program of a server session starts the prefix's own daemons (services.exe,
  # winedevice.exe, ...), which inherit its standard handles and live as long as the server: start
  # them here, on /dev/null, so no test's output pipe is held open by them.
  "$WINE" wineboot </dev/null >/dev/null 2>&1
  ;;
stop)
  [ -d "$WINEPREFIX" ] || exit 0
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
