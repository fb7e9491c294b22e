#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the driver, the platform and qarnbook, with the compile
# commands of BUILD (a clang build tree). Usage: tidy.sh BUILD [BASE]
# With BASE (a commit; default the one in .ci/clang-tidy-base) only the sources changed since
# it are checked, with every source that includes a header changed since it; BASE "all", or
# one this clone lacks, checks every source. Exit 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tidy.sh BUILD [BASE]}
base=${2:-$(cat .ci/clang-tidy-base 2>/dev/null || echo all)}
jobs=${JOBS:-$(nproc)}
all_sources() { git ls-files 'src/*.cc' 'platform/*.cc' 'tools/*.cc'; }
if [ "$base" != all ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
  mapfile -t changed < <(git diff --name-only "$base" -- 'src/*' 'platform/*' 'tools/*')
  sources=()
  for f in "${changed[@]}"; do
    [ -f "$f" ] || continue
    case "$f" in
      *.cc) sources+=("$f") ;;
      *.h) mapfile -t -O "${#sources[@]}" sources < <(all_sources | xargs grep -l -F "$(basename "$f")\"" || true) ;;
    esac
  done
  echo "tidy: the sources changed since ${base:0:12}"
else
  mapfile -t sources < <(all_sources)
  echo "tidy: every source"
fi
# Only what the build compiles (the other platform's sources are not in its commands).
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u | while read -r f; do
  [ -n "$f" ] && grep -q -F "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
if ((${#sources[@]} == 0)); then
  echo "tidy: nothing to check"
  exit 0
fi
echo "tidy: ${#sources[@]} file(s)"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
  >"$out" 2>&1 || status=$?
grep -E "(error|warning):" "$out" | sort -u || true
if [ "${status:-0}" -ne 0 ]; then
  echo "tidy: findings above (fix them, or silence one that is no fault at its line with the reason)"
  exit 1
fi
echo "tidy: clean"
