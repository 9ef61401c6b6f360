# Sourced by the test scripts that drive Wine's service manager and tools: the Wine environment of
# PREFIX, and the checks they share. Set prefix and source first.
. "$source/tools/wine-env.sh"
export WINEPREFIX=$prefix
wine_for_prefix "$WINEPREFIX"
failures=0
check() { # check NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
