#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh TARGET [SECONDS] (default 60). Builds the fuzz preset
# (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer). New inputs go to a working corpus in the
# build folder, seeded from the target's checked-in corpus; crashes are written to build/fuzz/findings/.
# With no TARGET it lists the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
list=build/fuzz/fuzz-targets.txt
if [ $# -lt 1 ]; then
  cut -d' ' -f1 "$list"
  exit 0
fi
target=$1
seconds=${2:-60}
corpus=$(awk -v t="$target" '$1 == t { print $2 }' "$list")
if [ -z "$corpus" ]; then
  echo "fuzz: no target '$target' (scripts/fuzz.sh lists them)" >&2
  exit 2
fi
work=build/fuzz/corpus/$target
mkdir -p "$work" build/fuzz/findings
exec "build/fuzz/bin/$target" -max_total_time="$seconds" -artifact_prefix=build/fuzz/findings/"$target"- \
  "$work" "$corpus"
