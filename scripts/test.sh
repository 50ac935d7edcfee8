#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a normal build,
# then the unit tests again on a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# and once more on clang with libc++ without the desktop backend (scripts/libcxx.sh).
# Desktop tests start their own Xvfb and session bus. Last, every fuzz target runs over its
# seed corpus and fuzzes for a few seconds, so a fault found once stays found.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/deps-test.sh
# The real tray hosts for the tray tests; they skip themselves where these are missing.
scripts/tray-hosts.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

scripts/libcxx.sh "$jobs"

FUZZ_JOBS="$jobs" scripts/fuzz.sh check
