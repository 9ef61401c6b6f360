# Sourced by the test scripts that drive Wine's service manager and tools: the Wine environment of
# PREFIX, and the checks they share. Set prefix and source first.
. "$source/tools/wine-env.sh"
export WINEPREFIX=$prefix
wine_for_prefix "$WINEPREFIX"
winpath() { echo "Z:$1" | tr / '\\'; }
sc() { "$WINE" sc "$@" </dev/null 2>/dev/null | tr -d '\r'; }
sc_state() { sc query "Korvel service" | sed -n 's/ *STATE *: [0-9]* *//p'; }
# Up to 30 s: under CPU emulation a busy machine can take a while over the 32-bit service's stop.
wait_state() { for _ in $(seq 300); do [ "$(sc_state)" = "$1" ] && return 0; sleep 0.1; done; return 1; }
failures=0
check() { # check NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
