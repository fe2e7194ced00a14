#!/usr/bin/env bash
# Runs a Windows program of the build under Wine as a Linux program would run,
# so that the Linux end-to-end tests can drive tarvikd.exe and tarvik.exe
# (they run what TVK_TARVIKD and TVK_TARVIK name):
#
#   scripts/wine-program.sh build-win/bin/tarvikd.exe --config /tmp/x/tarvik_conf.xml
#
# - Absolute paths in the arguments and in TARVIK_LOG_DIR, TARVIK_CONF_FILE
#   and TARVIK_STATUS_SOCKET are given as Wine sees them (Z:/tmp/x/...).
# - SIGTERM and SIGINT become the console's Ctrl-C (Wine's SIGTERM ends a
#   program at once, without its shutdown); the program's exit status is this
#   script's. Wine goes with this script when it is killed.
# - Serial ports: the Wine prefix maps each COMn to TVK_WINE_COM_DIR/COMn
#   (scripts/build-windows.sh sets that up before the Wine server starts);
#   TVK_WINE_COM_DIR is made a link to the test's TARVIK_SERIAL_DIR, where the
#   simulator links its pseudo-terminals. One such program at a time per prefix.
#
# Needs WINEPREFIX (a prefix of the test run, never the user's) with its Wine
# server running (wineserver -p), as scripts/build-windows.sh leaves it.
set -uo pipefail

[ $# -ge 1 ] || { echo "usage: wine-program.sh PROGRAM.exe [ARG...]" >&2; exit 2; }
[ -n "${WINEPREFIX:-}" ] || { echo "wine-program.sh: WINEPREFIX is not set" >&2; exit 2; }
program=$1
shift
wine64=${TVK_WINE64:-/usr/lib/wine/wine64}
export WINEDEBUG=${WINEDEBUG:--all}

args=()
for a in "$@"; do
  case $a in
    /*) args+=("Z:$a") ;;
    *) args+=("$a") ;;
  esac
done
for v in TARVIK_LOG_DIR TARVIK_CONF_FILE TARVIK_STATUS_SOCKET; do
  value=${!v:-}
  case $value in
    /*) export "$v=Z:$value" ;;
  esac
done
if [ -n "${TVK_WINE_COM_DIR:-}" ] && [ -n "${TARVIK_SERIAL_DIR:-}" ]; then
  # Replaced in one rename: the service never finds the ports missing midway.
  ln -sfn "$TARVIK_SERIAL_DIR" "$TVK_WINE_COM_DIR.new.$$" && mv -Tf "$TVK_WINE_COM_DIR.new.$$" "$TVK_WINE_COM_DIR"
fi

setpriv --pdeathsig KILL -- "$wine64" "$program" "${args[@]}" &
child=$!
trap 'kill -INT "$child" 2>/dev/null' TERM INT
# A trapped signal ends `wait` early: wait again until the program has ended.
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
