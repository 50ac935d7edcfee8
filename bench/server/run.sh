#!/usr/bin/env bash
# Server supervision against the demo server: how soon waitUntil(true, 15) notices a server
# after its first answer (median and worst of 20 starts, target worst <= 300 ms), and the
# main loop's longest stall while stopChild stops a child that ignores SIGTERM (target
# <= 20 ms), and how long the check of who holds the port takes (1000 checks).
#
#   bench/server/run.sh <build folder>
#
# The tool is the packaged one in the build's bundle when it is there, else the demo
# server's source. TARNWICK_BENCH_STARTS and TARNWICK_BENCH_STOPS change the counts.
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

cmake --build "$build" --target tarnwick_server_bench >/dev/null

tool="$build/Tarnwick.app/Contents/Resources/bin/tarnwick"
[ -x "$tool" ] || tool="$source_dir/demo/bin/tarnwick"

# The demo server's own chatter goes to its log; only the figures are printed here.
exec "$build/bench/server/tarnwick_server_bench" "$tool" \
  "${TARNWICK_BENCH_STARTS:-20}" "${TARNWICK_BENCH_STOPS:-5}"
