#!/usr/bin/env bash
# Runs the host of the platform compiler's layout under Wine on a fresh book in a folder of
# its own, with the mingw-w64 DLLs (the driver's core, its runtime, the address-book library)
# found through WINEPATH. The host writes the registry, so it has a Wine prefix of its own
# (made at the first run), apart from the tests that run beside it. Wine's exit status is the
# host's; a DLL that cannot be found makes Wine exit with 53 and a message, both passed on.
# Usage: run_under_wine.sh HOST_EXE MINGW_BIN_DIR WINE_PREFIX
set -euo pipefail
host=$1 bin=$2
export WINEPREFIX=$3 WINEARCH=win32
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The output goes through a file: Wine's server and helper processes, which outlive the host,
# inherit it, and would hold the caller's pipe open until they end.
status=0
WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=} \
  WINEPATH="$(windows_path "$bin")" QARN_TEST_BOOK=layout.wab \
  QARN_TEST_WAB_DLL="$(windows_path "$bin/qarnwab.dll")" \
  wine "$host" </dev/null >"$work/output" 2>&1 || status=$?
cat "$work/output"
[ "$status" -eq 0 ] || echo "the host exited with status $status"
exit "$status"
