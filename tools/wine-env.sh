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
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
