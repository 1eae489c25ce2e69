#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build with all tests (unit, loopback, gui),
#  2. the protocol core's tests again under AddressSanitizer + UBSan,
#  3. a short, deterministic run of each fuzz target over its seed corpus,
#  4. the transport, signaling and api tests under ThreadSanitizer.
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

echo "== transport, signaling and api tests under ThreadSanitizer" >&2
# A build of its own with only these tests (-O1, little debug info: see
# KAVLUD_TSAN). Any report fails the stage; the suppressions cover reports
# inside Asio itself only.
tsan_tests=(transport/kavlud_transport_tests transport/kavlud_transport_loopback_tests
  transport/kavlud_transport_lanes_loopback_tests transport/kavlud_transport_tls_lane_tests
  signaling/kavlud_signaling_tests signaling/kavlud_signaling_loopback_tests
  api/kavlud_api_client_unit_tests api/kavlud_api_endpoint_unit_tests api/kavlud_api_loopback_tests)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DKAVLUD_TSAN=ON -DKAVLUD_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]#*/}"
# The lane tests' waits grow by KAVLUD_TEST_TIME_SCALE under the sanitizer's
# slowdown; two api tests bound wall-clock time that it exceeds, and the
# normal stage runs them.
tsan_skip="ClientLoopback.OneClientServesConcurrentRequests:ClientLoopback.TheTimeLimitCountsFromTheRequestNotFromAFreeTransferThread"
for t in "${tsan_tests[@]}"; do
  KAVLUD_TEST_TIME_SCALE=4 \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
    "build-tsan/agent/src/$t" --gtest_brief=1 --gtest_filter="-$tsan_skip"
done
