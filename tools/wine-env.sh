# Sourced by the Wine scripts: the 64-bit loader and server, called directly, because the
# /usr/bin/wine wrapper may try the 32-bit loader first, which this machine cannot run.
WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver64
WINE32=/usr/lib/wine/wine
WINESERVER32=/usr/lib/wine/wineserver32
# A prefix of 32-bit Windows (WINEARCH=win32) runs with the 32-bit loader and server alone.
# wine_for_prefix DIR sets WINE and WINESERVER for the prefix DIR.
wine_for_prefix() {
  if grep -qs '^#arch=win32' "$1/system.reg"; then
    WINE=$WINE32 WINESERVER=$WINESERVER32
  else
    WINE=$WINE64 WINESERVER=$WINESERVER64
  fi
}
# A Linux path as Wine sees it, on drive Z:.
winpath() { echo "Z:$1" | tr / '\\'; }
# Wine's sc, in WINEPREFIX, with WINE's loader (set by wine_for_prefix; wine64 otherwise).
sc() { "${WINE:-$WINE64}" sc "$@" </dev/null 2>/dev/null | tr -d '\r'; }
sc_state() { sc query "Korvel service" | sed -n 's/ *STATE *: [0-9]* *//p'; }
# Up to 30 s: under CPU emulation a busy machine can take a while over the 32-bit service's stop.
wait_state() { for _ in $(seq 300); do [ "$(sc_state)" = "$1" ] && return 0; sleep 0.1; done; return 1; }
# Stops the Korvel service, waits for it to stop, and deletes it: nothing of it is left, whatever
# state it was in.
remove_service() {
  sc stop "Korvel service" >/dev/null || true
  wait_state STOPPED || true
  sc delete "Korvel service" >/dev/null || true
}
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
