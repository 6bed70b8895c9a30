#!/usr/bin/env bash
# Runs a Windows program under Wine in its build folder's own prefix (<build>/wine-prefix, or
# $ZELVO_WINEPREFIX), so parallel builds never share a wineserver.
#   wine-run.sh PROGRAM.exe [ARGS...]   run it; its exit status is the program's
#   wine-run.sh --start BUILD_DIR       make the prefix, start a wineserver that outlives each
#                                       program and warm it up (a program then starts in
#                                       ~0.1 s in place of ~2.6 s)
#   wine-run.sh --stop BUILD_DIR        end that wineserver and everything in the prefix
set -euo pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# How long the server stays after the last program ends (it then ends the prefix's services).
linger=60

prefix_of() {
  local dir="$1"
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir="$(dirname "$dir")"; done
  [ "$dir" != / ] || { echo "wine-run: no build folder above $1" >&2; exit 2; }
  echo "$dir/wine-prefix"
}

ensure_prefix() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
  ) 9>"$WINEPREFIX.lock"
}

case "${1:-}" in
  --start)
    export WINEPREFIX="${ZELVO_WINEPREFIX:-$(prefix_of "$(cd "$2" && pwd)")}"
    ensure_prefix
    # A server already running for this prefix (a program still ending) is kept.
    wineserver -p"$linger" 2>/dev/null || true
    wine cmd /c exit 0 >/dev/null 2>&1
    ;;
  --stop)
    export WINEPREFIX="${ZELVO_WINEPREFIX:-$(prefix_of "$(cd "$2" && pwd)")}"
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
    ;;
  "")
    echo "usage: wine-run.sh PROGRAM.exe [ARGS...] | --start BUILD_DIR | --stop BUILD_DIR" >&2
    exit 2
    ;;
  *)
    program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    shift
    export WINEPREFIX="${ZELVO_WINEPREFIX:-$(prefix_of "$(dirname "$program")")}"
    ensure_prefix
    exec wine "$program" "$@"
    ;;
esac
