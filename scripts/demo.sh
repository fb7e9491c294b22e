#!/usr/bin/env bash
# The main job: qarnbook on a local book, with a registry of its own under demo/.
set -euo pipefail
build=${1:-build/release}
mkdir -p demo
export QARN_REGISTRY="$PWD/demo/registry.reg"
"$build/bin/qarnbook" --version
"$build/bin/qarnbook" capabilities
