#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, only what is missing:
# mingw-w64 (posix threads), Wine with its 32-bit loader (wine32, for which the i386
# architecture is added), tclsh and xz for making SQLite's amalgamation, GoogleTest's sources,
# and clang, lld and the LLVM tools for the driver of the platform compiler's layout (src/msvc).
set -euo pipefail
cd "$(dirname "$0")"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture (for wine32)"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd dpkg --add-architecture i386
fi
bash deps.sh mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix cmake ninja-build \
  python3 tcl xz-utils make gcc libgtest-dev wine wine32:i386 wine64 clang-14 lld-14 llvm-14
