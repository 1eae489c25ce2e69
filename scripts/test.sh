#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests (unit, loopback, gui),
#  2. the protocol core's tests again under AddressSanitizer + UBSan,
#  3. a short, deterministic run of each fuzz target over its seed corpus.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=${KAVLUD_JOBS:-$(nproc)}
ctest_jobs=${KAVLUD_TEST_JOBS:-$jobs}

echo "== build" >&2
cmake -S . -B build -G Ninja -DKAVLUD_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== tests" >&2
ctest --test-dir build --no-tests=error --output-on-failure -j "$ctest_jobs"

echo "== core tests under ASan + UBSan" >&2
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLUD_SANITIZE=ON \
  -DKAVLUD_BUILD_AGENT=OFF -DKAVLUD_BUILD_BENCH=OFF -DKAVLUD_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -L core -j "$ctest_jobs"

echo "== fuzz" >&2
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVLUD_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
bash scripts/run-fuzz.sh build-fuzz
