#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests (unit, loopback, gui, e2e),
#  2. the protocol core's tests again under AddressSanitizer + UBSan,
#  3. a short, deterministic run of each fuzz target over its seed corpus,
#  4. the transport, signaling and api tests under ThreadSanitizer.
# The normal build makes what the end-to-end tests run first and starts
# them (one at a time, mostly waiting for windows and sessions); the rest of
# it is built beside them at a lower priority, and the other tests follow.
# What the normal tests do not need (the sanitizer, fuzz and
# ThreadSanitizer trees, the core tests under the sanitizers, the fuzz runs,
# then the benchmark programs) runs at the scheduler's idle priority from
# the start: it takes only what the normal build and the tests leave of the
# cores, and a waking test takes its core back from it at once.
# KAVLUD_OVERLAP=0 runs everything one after the other instead.
# Every build compiles each target's sources as one unit (unity build,
# cmake/KavludBuildSpeed.cmake) and links with mold; the normal build
# compiles everything with -O1 and no debug information, the sanitizer
# trees keep line tables (-g1) for their reports. Each stage prints how long
# it took and the processor time it used.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=${KAVLUD_JOBS:-$(nproc)}
ctest_jobs=${KAVLUD_TEST_JOBS:-$jobs}
overlap=${KAVLUD_OVERLAP:-1}
speed=(-DKAVLUD_UNITY=ON -DKAVLUD_UNITY_BATCH=0 -DKAVLUD_LINKER=mold)

echo "== on $(nproc) cores, $jobs build jobs, $ctest_jobs test jobs" >&2
started=$SECONDS
stage_start=$SECONDS
# read_cpu <variable>: sets <variable> to the processor seconds (user and
# system) of every child this shell has waited for so far, whole seconds.
# `times` runs in this shell itself: in a command substitution it would
# report a new process that has no children yet.
read_cpu() {
  local file
  file=$(mktemp)
  { times; } >"$file"
  printf -v "$1" '%s' "$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }' "$file")"
  rm -f "$file"
}
read_cpu started_cpu
stage() { # stage <name>: ends the stage before, starts <name>
  local cpu
  read_cpu cpu
  if [[ -n ${stage_name:-} ]]; then
    echo "== ${stage_name}: $((SECONDS - stage_start)) s, $((cpu - stage_cpu)) CPU s" >&2
  fi
  stage_name=$1
  stage_start=$SECONDS
  stage_cpu=$cpu
  [[ -z $1 ]] || echo "== $1" >&2
}

asan_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVLUD_SANITIZE=ON \
    -DKAVLUD_BUILD_AGENT=OFF -DKAVLUD_BUILD_BENCH=OFF -DKAVLUD_WERROR=ON -DKAVLUD_DEBUG_INFO=lines "${speed[@]}" >/dev/null
  cmake --build build-asan -j "$jobs"
}
fuzz_build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVLUD_FUZZ=ON -DKAVLUD_DEBUG_INFO=lines "${speed[@]}" >/dev/null
  cmake --build build-fuzz -j "$jobs"
}
tsan_tests=(transport/kavlud_transport_tests transport/kavlud_transport_tls_lane_tests
  signaling/kavlud_signaling_tests api/kavlud_api_tests)
tsan_build() {
  # A build of its own with only these tests (-O1, line tables: see
  # KAVLUD_TSAN).
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DKAVLUD_TSAN=ON -DKAVLUD_BUILD_BENCH=OFF \
    "${speed[@]}" >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]#*/}"
}
bench_build() {
  cmake --build build -j "$jobs" --target kavlud_benchmarks
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -L core -j "$ctest_jobs"
}
fuzz_runs() {
  bash scripts/run-fuzz.sh build-fuzz
}
timed() { # timed <stage> <function>: the function between the stage's lines
  echo "== $1" >&2
  local begun=$SECONDS cpu ended
  read_cpu cpu
  "$2"
  read_cpu ended
  echo "== $1: $((SECONDS - begun)) s, $((ended - cpu)) CPU s" >&2
}
# The side builds, and the runs that wait for nothing but them: the core
# tests under the sanitizers and the fuzz runs have no time limits to
# miss, so they run at the side builds' priority too.
side_chain='timed "sanitizer build" asan_build; timed "core tests under ASan + UBSan" asan_tests
  timed "fuzz build" fuzz_build; timed fuzz fuzz_runs; timed "ThreadSanitizer build" tsan_build'

side_pids=()
side_logs=()
# start_side <log name> <function>...: runs the functions one after the
# other in the background at the lowest priority, in a session of its own so
# that a failed test run can stop it whole. Where the kernel groups each
# session's processes for scheduling (autogroup), the new session's group
# gets the lowest share: a process's own priority counts only inside its
# group, and the group would otherwise get as much as the tests' own.
start_side() {
  local log="$root/build/$1.log"
  shift
  # SCHED_IDLE, or the lowest nice level where that is refused.
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  setsid "${idle[@]}" bash -c "{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    $(declare -f asan_build fuzz_build tsan_build bench_build asan_tests fuzz_runs read_cpu timed)
    $(declare -p speed tsan_tests jobs ctest_jobs); set -euo pipefail; $*" \
    >"$log" 2>&1 &
  side_pids+=($!)
  side_logs+=("$log")
}
stop_side() {
  local pid
  for pid in "${side_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  for pid in "${side_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
wait_side() {
  local i
  for i in "${!side_pids[@]}"; do
    if ! wait "${side_pids[$i]}"; then
      tail -n 60 "${side_logs[$i]}" >&2
      echo "test.sh: a sanitizer, fuzz or benchmark build or run failed (whole log: ${side_logs[$i]})" >&2
      stop_side
      exit 1
    fi
    # Their stages, as long as they took beside the rest.
    sed -n 's/^== \(.*: [0-9]* s, [0-9]* CPU s\)$/== beside the tests: \1/p' "${side_logs[$i]}" >&2
  done
  side_pids=()
}
run_tests() { # run_tests <ctest arguments>: leaves no build running behind a failure
  if ! ctest --test-dir build --no-tests=error --output-on-failure "$@"; then
    stop_side
    exit 1
  fi
}

e2e_pid=
e2e_log="$root/build/e2e-tests.log"
# start_e2e: the whole-program tests, one at a time as their CTest
# properties ask, in the background in a session (and so a scheduling group)
# of their own, which a failure elsewhere can stop whole. Their output goes
# to a log that wait_e2e prints.
start_e2e() {
  setsid ctest --test-dir build --no-tests=error --output-on-failure -L e2e >"$e2e_log" 2>&1 &
  e2e_pid=$!
}
stop_e2e() {
  [[ -n $e2e_pid ]] || return 0
  kill -- "-$e2e_pid" 2>/dev/null || true
  wait "$e2e_pid" 2>/dev/null || true
  e2e_pid=
}
wait_e2e() {
  local status=0
  wait "$e2e_pid" || status=$?
  e2e_pid=
  cat "$e2e_log"
  if ((status != 0)); then
    stop_side
    exit 1
  fi
}
# build_beside_e2e: the rest of the normal build while the whole-program
# tests run. It runs in a session of its own whose scheduling group has nice
# 10: the tests, mostly waiting for windows and sessions, take the cores at
# once whenever they need them, the build takes what they leave, ahead of
# the side session at nice 19.
build_beside_e2e() {
  setsid -w bash -c '{ echo 10 >/proc/self/autogroup; } 2>/dev/null || true
    exec nice -n 10 cmake --build build -j "$1"' build-beside-e2e "$jobs"
}

stage build
# Everything at -O1 and without debug information: nothing in this run reads
# it, and both take compile time off every unit.
cmake -S . -B build -G Ninja -DKAVLUD_WERROR=ON -DKAVLUD_BENCH_IN_ALL=OFF "${speed[@]}" \
  -DKAVLUD_O1=all -DKAVLUD_DEBUG_INFO=none >/dev/null
if [[ $overlap == 0 ]]; then
  cmake --build build -j "$jobs"
  stage "tests but the end-to-end ones"
  run_tests -j "$ctest_jobs" -LE e2e
  stage "end-to-end tests"
  run_tests -L e2e
else
  start_side side-builds "$side_chain"
  # What the whole-program tests run comes first; they then run (about a
  # quarter of an hour, mostly waiting) while the rest is built beside them.
  if ! cmake --build build -j "$jobs" --target kavlud_e2e_programs; then
    stop_side
    exit 1
  fi
  stage "end-to-end tests, the rest of the build beside them"
  start_e2e
  if ! build_beside_e2e; then
    stop_e2e
    stop_side
    exit 1
  fi
  echo "== the rest of the build: done after $((SECONDS - stage_start)) s" >&2
  # The benchmarks are built in this tree, once its own build is done.
  start_side benchmark-build bench_build
  wait_e2e
  stage "tests but the end-to-end ones"
  run_tests -j "$ctest_jobs" -LE e2e
fi

if [[ $overlap == 0 ]]; then
  stage ""
  eval "$side_chain"
  timed "benchmark build" bench_build
else
  stage "side builds and runs (what the tests left of them)"
  wait_side
fi

stage "tests under ThreadSanitizer"
# The lane tests' waits grow by KAVLUD_TEST_TIME_SCALE under the sanitizer's
# slowdown; two api tests bound wall-clock time that it exceeds, and the
# normal stage runs them. So does the listener's test of lanes nobody takes:
# under the sanitizer the host gives up many hellos before reading them, so
# the refusal it checks for is not always reached.
tsan_skip="ClientLoopback.OneClientServesConcurrentRequests:ClientLoopback.TheTimeLimitCountsFromTheRequestNotFromAFreeTransferThread"
tsan_skip+=":P2pAcceptLoop.AdmittedLanesNobodyTakesHoldOnlyBoundedDescriptors"
for t in "${tsan_tests[@]}"; do
  KAVLUD_TEST_TIME_SCALE=4 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
    "build-tsan/agent/src/$t" --gtest_brief=1 --gtest_filter="-$tsan_skip"
done
stage ""
read_cpu ended_cpu
echo "== all stages: $((SECONDS - started)) s, $((ended_cpu - started_cpu)) CPU s" >&2
