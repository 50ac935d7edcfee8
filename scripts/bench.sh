#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks. Each bench folder carries a
# run.sh that takes the build folder and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/deps-test.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
status=0
for b in bench/*/run.sh; do
  echo "== ${b%/run.sh}"
  bash "$b" "$PWD/build" || status=1
done
exit $status
