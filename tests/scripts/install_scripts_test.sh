#!/usr/bin/env bash
# The Windows install scripts under Wine's service manager, in the test prefix:
#   install_scripts_test.sh PREFIX SOURCE_DIR SERVICE_EXE COUNT_EXE HELPER_EXE FAKE_SC_EXE [once]
# With once, the scripts once through and nothing else: install, start, a count, stop and
# uninstall, for a prefix where they must also be shown (32-bit Windows, where every Wine process
# is emulated on some machines); their failures and their text are the same scripts' anywhere.
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 service_exe=$3 count_exe=$4 helper=$5 fake_sc=$6 scope=${7:-all}
. "$source/tests/scripts/script_support.sh"
scripts=$(winpath "$source/install")

# run NAME EXPECTED_STATUS EXPECTED_TEXT SCRIPT ARGS...: the script's status and a piece of its output.
run() {
  local name=$1 want=$2 text=$3 script=$4
  shift 4
  local out status=0
  out=$("$WINE" cmd /c "$scripts\\$script" "$@" </dev/null 2>&1 | tr -d '\r') || status=$?
  if [ "$status" -ne "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $status (want $want), output: $out"
    failures=$((failures + 1))
  else
    echo "ok   $name: $out"
  fi
}

# Windows' cmd reads a ( ... ) block whole before it runs it, and a ")" in a value that it expands
# there outside quotes ends the block: "C:\Program Files (x86)", which a 32-bit cmd has for
# %ProgramFiles%, or a folder "Korvel-1.0.0 (1)". Wine's cmd parses such blocks anyway, so the
# scripts' text is checked: every variable a line in a block (or one that opens one) expands is
# inside double quotes.
unquoted_in_blocks() {
  awk '
    FNR == 1 { depth = 0 }
    { line = $0; gsub(/"[^"]*"/, "", line); gsub(/%%[A-Za-z~]/, "", line) }
    /^[ \t]*rem /                    { next }
    (depth > 0 || line ~ /\(/) && line ~ /%[A-Za-z_][A-Za-z0-9_]*%/ { print FILENAME ":" FNR ": " $0 }
    { opened = gsub(/\(/, "(", line); closed = gsub(/\)/, ")", line); depth += opened - closed }
  ' "$@"
}
if [ "$scope" = all ]; then
  found=$(unquoted_in_blocks "$source"/install/*.cmd)
  if [ -z "$found" ]; then echo "ok   every value the scripts expand in a block is quoted"; else
    echo "FAIL values expanded unquoted in a ( ... ) block:"; echo "$found"; failures=$((failures + 1)); fi
fi

"$WINE" cmd /c "$scripts\\uninstall-service.cmd" </dev/null >/dev/null 2>&1 || true
# The programs as a release folder holds them: the service, the client and its library side by side.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$service_exe" "$count_exe" "$work/"
cp "$(dirname "$count_exe")/KorvelClient.dll" "$work/"
exe=$(winpath "$work/KorvelService.exe")
folder="$WINEPREFIX/drive_c/Program Files/Korvel"
installed='C:\Program Files\Korvel\KorvelService.exe'
image_path() { "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\Korvel service' /v ImagePath </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]* *//p'; }

# The failures, each where it can happen; skipped once through.
failing() { [ "$scope" = all ]; }

# A copy that fails: the service's program held open without sharing where it would go.
if failing; then
  mkdir -p "$folder"
  : >"$folder/KorvelService.exe"
  "$WINE" "$helper" hold 'C:\Program Files\Korvel\KorvelService.exe' 'Local\korvel-scripts-release' </dev/null >"$work/hold.out" 2>&1 &
  holder=$!
  for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  run "install when the copy fails" 6 "could not be copied into \"C:\Program Files\Korvel\"" install-service.cmd "$exe"
  check "  nothing is registered" [ -z "$(image_path)" ]
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  rm -rf "$folder"
fi

run "install" 0 "installed \"Korvel service\" running \"$installed\"" install-service.cmd "$exe"
check "  the programs are copied into Program Files" cmp -s "$service_exe" "$folder/KorvelService.exe"
check "  with the client and its library" [ -s "$folder/KorvelCount.exe" -a -s "$folder/KorvelClient.dll" ]
check "  and the service runs the copy" [ "$(image_path)" = "\"$installed\"" ]
failing && run "install a missing program" 2 "does not exist" install-service.cmd 'C:\no\KorvelService.exe'
run "start" 0 "started \"Korvel service\"" start-service.cmd

# A fake sc found first on the PATH, whose stop or query fails: see tests/programs/fake_sc.cpp.
fake_path=$(winpath "$(dirname "$fake_sc")")
if failing; then
  # A query that fails while the service is installed is tried again: the first one lost, the
  # script goes on as if it had been answered.
  WINEPATH=$fake_path KORVEL_FAKE_SC_QUERY="lose-first:$(winpath "$work/install-again.lost")" \
    run "install again, its first query lost" 3 "already exists" install-service.cmd "$exe"
  check "  the query was lost once" [ -e "$work/install-again.lost" ]
fi

# The service serves once its objects are up.
fixture=$WINEPREFIX/drive_c/korvel-tests/scripts.txt
mkdir -p "$(dirname "$fixture")"
printf 'one two three' > "$fixture"
reply=""
for _ in $(seq 50); do
  reply=$("$WINE" "$count_exe" 'C:\korvel-tests\scripts.txt' </dev/null 2>/dev/null | tr -d '\r') && break
  sleep 0.1
done
if [ "$reply" = 'C:\korvel-tests\scripts.txt: 2' ]; then echo "ok   count through the started service"; else echo "FAIL count: '$reply'"; failures=$((failures + 1)); fi

if failing; then
  run "start again" 1 "did not start" start-service.cmd
  # Stops that fail: one that the service never saw, and one that the service took, as Wine's sc
  # reports when the service's process ends before the stop's reply is sent.
  WINEPATH=$fake_path KORVEL_FAKE_SC_STOP=refuse \
    run "stop that the service manager refuses" 1 "did not take the stop" stop-service.cmd
fi
run "stop" 0 "asked \"Korvel service\" to stop" stop-service.cmd
check "  the service stops" wait_state STOPPED
if failing; then
  run "stop when not running" 1 "is not running" stop-service.cmd
  WINEPATH=$fake_path KORVEL_FAKE_SC_QUERY=lose-all \
    run "stop when the service manager does not answer" 1 "did not answer for \"Korvel service\"" stop-service.cmd
  WINEPATH=$fake_path KORVEL_FAKE_SC_QUERY="lose-first:$(winpath "$work/start.lost")" \
    run "start once more, its first query lost" 0 "started" start-service.cmd
  check "  the query was lost once" [ -e "$work/start.lost" ]
  WINEPATH=$fake_path KORVEL_FAKE_SC_STOP=lose-reply \
    run "stop taken, its reply lost" 0 "asked \"Korvel service\" to stop" stop-service.cmd
  check "  the service stops" wait_state STOPPED
fi
run "uninstall" 0 "removed \"Korvel service\"" uninstall-service.cmd
check "  and the programs it copied, with their folder" [ ! -e "$folder" ]
if failing; then
  run "uninstall again" 4 "not installed" uninstall-service.cmd
  run "start when not installed" 4 "not installed" start-service.cmd
  run "stop when not installed" 4 "not installed" stop-service.cmd
fi

echo "install scripts: $failures failed"
[ "$failures" -eq 0 ]
