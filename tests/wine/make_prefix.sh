#!/bin/sh
# Makes the Wine prefix that the Wine test runs its program in, unless it is there already:
#   make_prefix.sh WINE WINESERVER PREFIX HOME
# No display, no prompts to install Mono or Gecko, no debug output; a HOME of its own, since
# Wine links the prefix's user folders to folders there.
set -eu
wine=$1 wineserver=$2 prefix=$3 home=$4
if [ -f "$prefix/system.reg" ]; then
  echo "Wine prefix $prefix is there"
  exit 0
fi
rm -rf "$prefix"
mkdir -p "$home"
export WINEPREFIX="$prefix" HOME="$home" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wine" wineboot --init
"$wineserver" --wait
[ -f "$prefix/system.reg" ] || { echo "wineboot made no prefix in $prefix"; exit 1; }
echo "Wine prefix $prefix made"
