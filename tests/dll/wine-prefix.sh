#!/bin/sh
# Creates the wine prefix that the DLL tests run in, once: the first start of
# wine in a new prefix takes several seconds, later runs reuse it.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix directory}"
if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$WINEPREFIX/drive_c/windows" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot --init
  # Let the server write the new registry out before the tests start.
  wineserver -w
  test -f "$WINEPREFIX/system.reg"
fi

# Drive D: for the tests of drive-relative paths: a directory of its own,
# marked so that the tests never write to a drive that is not theirs.
drive="$(dirname "$WINEPREFIX")/wine-drive-d"
mkdir -p "$drive"
touch "$drive/KESTRUN-TEST-DRIVE"
ln -sfn "$drive" "$WINEPREFIX/dosdevices/d:"
