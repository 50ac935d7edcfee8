#!/usr/bin/env bash
# Installs what is missing, builds build/Tarnwick.app with the demo server bundled, and
# starts it. Extra arguments go to the program (any argument selects command mode).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja
# The program and what it loads (its GTK module, web extensions, helpers and pictures);
# the tests and benchmarks wait for scripts/test.sh and scripts/bench.sh.
cmake --build build --target Tarnwick
exec build/Tarnwick.app/Contents/MacOS/Tarnwick "$@"
