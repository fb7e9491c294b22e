#!/usr/bin/env bash
# The main job: qarnbook on a local book, with a registry of its own under demo/.
set -euo pipefail
build=${1:-build/release}
qarnbook="$build/bin/qarnbook"
mkdir -p demo
export QARN_REGISTRY="$PWD/demo/registry.reg"
"$qarnbook" setup
echo
"$qarnbook" demo demo/demo.wab --replace
echo
echo "\$ qarnbook --book demo/demo.wab list Friends/Climbing"
"$qarnbook" --book demo/demo.wab list Friends/Climbing
echo
echo "Next: export QARN_REGISTRY=$QARN_REGISTRY QARN_BOOK=$PWD/demo/demo.wab"
echo "      $qarnbook --help"
