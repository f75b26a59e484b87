#!/bin/sh
# Ends the Wine server of the test prefix, and with it every process still running in it:
#   stop_server.sh WINESERVER PREFIX HOME
set -u
export WINEPREFIX="$2" HOME="$3"
"$1" --kill 2>/dev/null
"$1" --wait 2>/dev/null
exit 0
