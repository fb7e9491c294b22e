#!/usr/bin/env bash
# The Windows build's tests under Wine: a Wine prefix of the build's own (32-bit), its server
# started with its output closed (else it holds ctest's output open and every test waits for
# it), then ctest. A test program whose DLL is missing exits 53 without a word: ctest counts
# every non-zero exit as a failure, and the listing of a program's tests fails with it.
#   scripts/wine-test.sh [BUILD] [ctest arguments]
set -euo pipefail
build=$(realpath "${1:-build/windows}")
shift || true
export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all
# No .NET or HTML engine: nothing here uses them, and Wine would offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
fi
wineserver -p </dev/null >/dev/null 2>&1 || true  # fails only when one already runs
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Every test program must start: one that cannot (exit 53: a DLL it links is missing) would
# otherwise fail without a word.
for program in "$build"/bin/*test*.exe; do
  status=0
  wine "$program" --gtest_list_tests >/dev/null 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    reason="exit $status"
    ((status == 53)) && reason="exit 53: a DLL it needs is missing"
    echo "wine-test: $(basename "$program") does not start under Wine ($reason)" >&2
    exit 1
  fi
done
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
