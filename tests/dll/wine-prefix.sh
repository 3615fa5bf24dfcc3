#!/bin/sh
# Creates the wine prefix that the DLL tests run in, once: the first start of
# wine in a new prefix takes several seconds, later runs reuse it.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix directory}"
if [ -f "$WINEPREFIX/system.reg" ] && [ -d "$WINEPREFIX/drive_c/windows" ]; then
  exit 0
fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot --init
# Let the server write the new registry out before the tests start.
wineserver -w
test -f "$WINEPREFIX/system.reg"
