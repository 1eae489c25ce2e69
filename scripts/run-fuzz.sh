#!/usr/bin/env bash
# Runs every fuzz target that has a seed corpus in fuzz/corpus/<name>/ for a
# fixed number of inputs with a fixed seed, so a run is repeatable. New inputs
# go to a scratch folder; the seed corpus in the tree is never written.
# Usage: run-fuzz.sh <fuzz build dir> [runs]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: run-fuzz.sh <fuzz build dir> [runs]}
runs=${2:-${KAVLUD_FUZZ_RUNS:-20000}}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

count=0
for corpus in "$root"/fuzz/corpus/*/; do
  [[ -d "$corpus" ]] || continue
  name=$(basename "$corpus")
  binary="$build/fuzz/$name"
  if [[ ! -x "$binary" ]]; then
    echo "run-fuzz: $name has a corpus but no target in $build" >&2
    exit 1
  fi
  mkdir -p "$scratch/$name"
  echo "run-fuzz: $name ($runs runs)" >&2
  "$binary" -runs="$runs" -seed=1 -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/$name/" "$scratch/$name" "$corpus" 2>"$scratch/$name.log" || {
    tail -n 60 "$scratch/$name.log" >&2
    echo "run-fuzz: $name failed" >&2
    exit 1
  }
  count=$((count + 1))
done
echo "run-fuzz: $count targets passed" >&2
