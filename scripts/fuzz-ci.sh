#!/usr/bin/env bash
# Runs every fuzz target briefly (CI): a bounded number of inputs each, from its checked-in seeds.
# FUZZ_RUNS sets the number of inputs (default 2000), FUZZ_SECONDS the time limit per target (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
runs=${FUZZ_RUNS:-2000}
seconds=${FUZZ_SECONDS:-5}
mkdir -p build/fuzz/findings
failed=0
while read -r target corpus; do
  [ -n "$target" ] || continue
  work=$(mktemp -d)
  if ! "build/fuzz/bin/$target" -runs="$runs" -max_total_time="$seconds" \
      -artifact_prefix=build/fuzz/findings/"$target"- "$work" "$corpus" >"build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target found a fault (build/fuzz/$target.log)" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    failed=1
  else
    echo "fuzz: $target clean"
  fi
  rm -rf "$work"
done < build/fuzz/fuzz-targets.txt
exit $failed
