#!/usr/bin/env bash
# Runs every fuzz target that has a seed corpus in fuzz/corpus/<name>/ for a
# fixed number of inputs with a fixed seed, so a run is repeatable. New inputs
# go to a scratch folder; the seed corpus in the tree is never written.
# Each target runs on one thread, so targets run side by side, as many at
# once as there are cores (KAVLUD_FUZZ_JOBS sets another number).
# Usage: run-fuzz.sh <fuzz build dir> [runs]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: run-fuzz.sh <fuzz build dir> [runs]}
runs=${2:-${KAVLUD_FUZZ_RUNS:-20000}}
jobs=${KAVLUD_FUZZ_JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

names=()
for corpus in "$root"/fuzz/corpus/*/; do
  [[ -d "$corpus" ]] || continue
  name=$(basename "$corpus")
  if [[ ! -x "$build/fuzz/$name" ]]; then
    echo "run-fuzz: $name has a corpus but no target in $build" >&2
    exit 1
  fi
  names+=("$name")
done

# fuzz_one <name>: one target over its corpus; its log in the scratch folder.
fuzz_one() {
  local name=$1
  mkdir -p "$scratch/$name"
  echo "run-fuzz: $name ($runs runs)" >&2
  "$build/fuzz/$name" -runs="$runs" -seed=1 -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/$name/" "$scratch/$name" "$root/fuzz/corpus/$name/" 2>"$scratch/$name.log"
}

declare -A running=() # pid -> target name
failed=()
reap() { # waits for one running target and notes a failure
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  if ((status != 0)); then
    failed+=("${running[$pid]}")
  fi
  unset "running[$pid]"
}
for name in "${names[@]}"; do
  while ((${#running[@]} >= jobs)); do reap; done
  fuzz_one "$name" &
  running[$!]=$name
done
while ((${#running[@]} > 0)); do reap; done

for name in "${failed[@]}"; do
  tail -n 60 "$scratch/$name.log" >&2
  echo "run-fuzz: $name failed" >&2
done
((${#failed[@]} == 0)) || exit 1
echo "run-fuzz: ${#names[@]} targets passed" >&2
