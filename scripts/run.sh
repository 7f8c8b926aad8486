#!/usr/bin/env bash
# Builds the release preset and runs the codec firmware in its simulator on the built-in host script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target codec-sim
exec build/release/tools/codec-sim/codec-sim "$@"
