#!/usr/bin/env bash
# Runs a Windows program under wine with the settings the tests need:
# - one wine prefix per user and machine, created once under a lock and then reused
#   (a fresh prefix takes seconds and hundreds of MB);
# - no debugger: with winedbg enabled a crashing program exits with code 0;
# - no .NET or Gecko installer prompts, no wine diagnostics on stderr;
# - CR stripped from the output (Windows programs write CRLF into pipes).
# The exit status is the program's, cut to 8 bits by wine.
set -uo pipefail

prefix=${VELORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velora/wine-prefix}
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEARCH=win64

# The loader and server from the wine64 package, called directly: the /usr/bin/wine
# front end comes from a separate package.
wine=/usr/lib/wine/wine64
export WINELOADER=$wine
export WINESERVER=/usr/lib/wine/wineserver64

if [ ! -e "$prefix/.velora-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -e "$prefix/.velora-ready" ]; then
      rm -rf "$prefix"
      echo "wine-run: creating wine prefix $prefix" >&2
      "$wine" wineboot --init </dev/null >/dev/null 2>&1 || { echo "wine-run: wineboot failed" >&2; exit 1; }
      "$WINESERVER" --wait
      touch "$prefix/.velora-ready"
    fi
  ) 9>"$prefix.lock" || exit 1
fi

# The output goes through a file, not a pipe: the wine services that the first program of a
# session starts inherit its output and keep a pipe open until the session ends, which would
# stall whoever reads it (ctest).
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$@" >"$out" 2>&1 </dev/null
status=$?
tr -d '\r' <"$out"
exit $status
