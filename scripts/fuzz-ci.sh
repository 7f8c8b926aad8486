#!/usr/bin/env bash
# Runs every fuzz target briefly (CI): a bounded number of inputs each, from its checked-in seeds, so that the
# whole step stays within a minute or two as targets are added. FUZZ_RUNS sets the number of inputs per
# target (default 3000), FUZZ_SECONDS the time limit per target (default 4), whichever comes first. A target
# that finds a fault leaves its input in build/fuzz/findings/ and its log in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
runs=${FUZZ_RUNS:-3000}
seconds=${FUZZ_SECONDS:-4}
mkdir -p build/fuzz/findings
passed=0
failed=0
while read -r target corpus; do
  [ -n "$target" ] || continue
  work=$(mktemp -d)
  if ! "build/fuzz/bin/$target" -runs="$runs" -max_total_time="$seconds" -timeout=20 \
      -artifact_prefix=build/fuzz/findings/"$target"- "$work" "$corpus" >"build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target found a fault (build/fuzz/$target.log)" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    failed=$((failed + 1))
  else
    echo "fuzz: $target clean ($(grep -o 'Done [0-9]* runs' "build/fuzz/$target.log" | head -n 1 || true))"
    passed=$((passed + 1))
  fi
  rm -rf "$work"
done < build/fuzz/fuzz-targets.txt
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
