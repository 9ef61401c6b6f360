# Sourced by the Wine scripts: the 64-bit loader and server, called directly, because the
# /usr/bin/wine wrapper may try the 32-bit loader first, which this machine cannot run.
WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver64
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
