#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing;
# with arguments, those packages instead (scripts/windows-deps.sh). Nothing is asked and
# nothing runs as root when everything is there; otherwise the packages are named before sudo
# may ask for a password.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
          clang-tidy clang-format
          libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev python3
          python3-vobject zsh)
(($#)) && packages=("$@")
if ! command -v dpkg-query >/dev/null 2>&1; then
  # Not Debian: the configure step names whatever is missing.
  echo "deps: no dpkg here; install the equivalents of: ${packages[*]}" >&2
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps: missing packages: ${missing[*]}" >&2
    echo "deps: as root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
  echo "deps: missing packages: ${missing[*]}"
  echo "deps: installing them with 'sudo apt-get install' (sudo may ask for your password)"
else
  echo "deps: installing missing packages: ${missing[*]}"
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
