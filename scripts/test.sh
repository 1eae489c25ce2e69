#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests (unit, loopback, gui, e2e),
#  2. the protocol core's tests again under AddressSanitizer + UBSan,
#  3. a short, deterministic run of each fuzz target over its seed corpus,
#  4. the transport, signaling and api tests under ThreadSanitizer.
# The builds the normal tests do not need (the sanitizer, fuzz and
# ThreadSanitizer trees and the benchmark programs) compile at the
# scheduler's idle priority while the end-to-end tests run: those run one at
# a time and leave more than a core of two idle (on 2 cores they took 359 s
# beside the builds instead of 281 s, and all passed). KAVLUD_OVERLAP=0
# builds them after the tests instead; KAVLUD_OVERLAP=all beside every test,
# which on 2 cores made the tests take 2.6 times as long (with another build
# on two other cores of the machine) and loads their time limits. Every
# build compiles each target's sources in batches (unity build), takes line
# tables only (-g1) and links with mold (cmake/KavludBuildSpeed.cmake); the
# normal build compiles everything with -O1 and no debug information. Each
# stage prints how long it took.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=${KAVLUD_JOBS:-$(nproc)}
ctest_jobs=${KAVLUD_TEST_JOBS:-$jobs}
overlap=${KAVLUD_OVERLAP:-tail}
speed=(-DKAVLUD_UNITY=ON -DKAVLUD_DEBUG_INFO=lines -DKAVLUD_LINKER=mold)

echo "== on $(nproc) cores, $jobs build jobs, $ctest_jobs test jobs" >&2
started=$SECONDS
stage_start=$SECONDS
stage() { # stage <name>: ends the stage before, starts <name>
  if [[ -n ${stage_name:-} ]]; then
    echo "== ${stage_name}: $((SECONDS - stage_start)) s" >&2
  fi
  stage_name=$1
  stage_start=$SECONDS
  [[ -z $1 ]] || echo "== $1" >&2
}

asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLUD_SANITIZE=ON \
    -DKAVLUD_BUILD_AGENT=OFF -DKAVLUD_BUILD_BENCH=OFF -DKAVLUD_WERROR=ON "${speed[@]}" >/dev/null
  cmake --build build-asan -j "$jobs"
}
fuzz_build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVLUD_FUZZ=ON "${speed[@]}" >/dev/null
  cmake --build build-fuzz -j "$jobs"
}
tsan_tests=(transport/kavlud_transport_tests transport/kavlud_transport_tls_lane_tests
  signaling/kavlud_signaling_tests api/kavlud_api_tests)
tsan_build() {
  # A build of its own with only these tests (-O1, little debug info: see
  # KAVLUD_TSAN).
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DKAVLUD_TSAN=ON -DKAVLUD_BUILD_BENCH=OFF \
    -DKAVLUD_UNITY=ON -DKAVLUD_LINKER=mold >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]#*/}"
}
bench_build() {
  cmake --build build -j "$jobs" --target kavlud_benchmarks
}
side_builds() {
  asan_build
  fuzz_build
  tsan_build
  bench_build
}

stage build
# Everything at -O1 and without debug information: nothing in this run reads
# it, and both take compile time off every unit (the sanitizer trees keep
# their line tables for the reports).
cmake -S . -B build -G Ninja -DKAVLUD_WERROR=ON -DKAVLUD_BENCH_IN_ALL=OFF "${speed[@]}" \
  -DKAVLUD_O1=all -DKAVLUD_DEBUG_INFO=none >/dev/null
cmake --build build -j "$jobs"

side_pid=""
side_log="$root/build/side-builds.log"
start_side_builds() {
  # SCHED_IDLE, or the lowest nice level where that is refused.
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  # A process group of its own, so that a failed test run can stop it whole.
  setsid "${idle[@]}" bash -c "$(declare -f asan_build fuzz_build tsan_build bench_build side_builds); $(declare -p speed tsan_tests jobs); set -euo pipefail; side_builds" \
    >"$side_log" 2>&1 &
  side_pid=$!
}
run_tests() { # run_tests <ctest arguments>: leaves no build running behind a failure
  if ! ctest --test-dir build --no-tests=error --output-on-failure "$@"; then
    [[ -z $side_pid ]] || kill -- "-$side_pid" 2>/dev/null || true
    [[ -z $side_pid ]] || wait "$side_pid" || true
    exit 1
  fi
}

if [[ $overlap == all || $overlap == 1 ]]; then
  start_side_builds
  stage tests
  run_tests -j "$ctest_jobs"
else
  stage "tests but the end-to-end ones"
  run_tests -j "$ctest_jobs" -LE e2e
  [[ $overlap == 0 ]] || start_side_builds
  stage "end-to-end tests"
  run_tests -L e2e
fi

if [[ -n $side_pid ]]; then
  stage "side builds (what the tests left of them)"
  if ! wait "$side_pid"; then
    tail -n 60 "$side_log" >&2
    echo "test.sh: a sanitizer, fuzz or benchmark build failed (whole log: $side_log)" >&2
    exit 1
  fi
else
  stage "sanitizer build"
  asan_build
fi

stage "core tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -L core -j "$ctest_jobs"

if [[ -z $side_pid ]]; then
  stage "fuzz build"
  fuzz_build
fi
stage fuzz
bash scripts/run-fuzz.sh build-fuzz
if [[ -z $side_pid ]]; then
  stage "ThreadSanitizer build"
  tsan_build
  stage "benchmark build"
  bench_build
fi
stage "tests under ThreadSanitizer"
# The lane tests' waits grow by KAVLUD_TEST_TIME_SCALE under the sanitizer's
# slowdown; two api tests bound wall-clock time that it exceeds, and the
# normal stage runs them.
tsan_skip="ClientLoopback.OneClientServesConcurrentRequests:ClientLoopback.TheTimeLimitCountsFromTheRequestNotFromAFreeTransferThread"
for t in "${tsan_tests[@]}"; do
  KAVLUD_TEST_TIME_SCALE=4 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
    "build-tsan/agent/src/$t" --gtest_brief=1 --gtest_filter="-$tsan_skip"
done
stage ""
echo "== all stages: $((SECONDS - started)) s" >&2
