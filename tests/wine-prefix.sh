#!/bin/sh
# Starts, or stops, the Wine set-up that the Windows tests share: a fresh
# prefix at $WINEPREFIX and one wineserver kept alive for all of them.
# Usage: tests/wine-prefix.sh start|stop
#
# A wineserver that shuts down between two runs can make the next one fail
# before the program starts, so one is kept running. The background
# services it needs are started here too, with nowhere to write: started by
# a test's run, they would hold that test's output pipe open until the
# server goes.
set -eu
: "${WINEPREFIX:?set WINEPREFIX to the prefix to use}"
case "${1:-}" in
  start)
    rm -rf "$WINEPREFIX"
    wineboot --init
    wineserver -w
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
