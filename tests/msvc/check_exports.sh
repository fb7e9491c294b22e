#!/usr/bin/env bash
# Lists the decorated names that qarnoe.dll of the platform compiler's layout exports and
# compares them with those of the class as documented (a DLL built from documented_class.cc):
# the same names, none missing and none more.
# Usage: check_exports.sh LLVM_READOBJ LAYER_DLL DOCUMENTED_DLL
set -euo pipefail
readobj=$1 layer=$2 documented=$3
exports() { "$readobj" --coff-exports "$1" | sed -n 's/^ *Name: \(.\+\)$/\1/p' | LC_ALL=C sort; }
layer_names=$(exports "$layer")
documented_names=$(exports "$documented")
echo "$(basename "$layer") exports:"
sed 's/^/  /' <<<"$layer_names"
if [ -z "$documented_names" ]; then
  echo "FAILED: no exports read from $documented"
  exit 1
fi
if [ "$layer_names" != "$documented_names" ]; then
  echo "FAILED: the decorated names differ from the documented class's (< missing, > extra):"
  diff <(echo "$documented_names") <(echo "$layer_names") | grep '^[<>]' || true
  exit 1
fi
echo "the $(wc -l <<<"$layer_names") names are those of the documented class"
