#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, only what is missing:
# mingw-w64 (posix threads), Wine with its 32-bit loader (the i386 architecture is added for
# wine32), tclsh and xz for making SQLite's amalgamation, GoogleTest's sources, and clang, lld
# and the LLVM tools for the driver of the platform compiler's layout (src/msvc).
set -euo pipefail
packages=(mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix cmake ninja-build
          python3 tcl xz-utils make gcc libgtest-dev wine wine32:i386 wine64
          clang-14 lld-14 llvm-14)
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture (for wine32)"
  $sudo_cmd dpkg --add-architecture i386
  added_architecture=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
elif [ -n "${added_architecture:-}" ]; then
  $sudo_cmd apt-get update -qq
fi
