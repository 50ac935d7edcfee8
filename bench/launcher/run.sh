#!/usr/bin/env bash
# Command mode against `sha256sum -c` over the same files of a package-shaped tree, once with
# every core and once with both pinned to two cores (taskset -c 0,1), and command mode's peak
# memory against the largest packaged file + 16 MiB (and 350 bytes for each listed file
# beyond the real package's 2080). Three trees: the real package's 2080
# listed files, ten times that, and 50,000 (a package far larger than the real one, which
# must still build and check in the same share of the time); the larger ones with fewer runs.
# For each tree the four series run one after another in the same run, so a busy machine
# weighs on all of them alike.
#
#   bench/launcher/run.sh <build folder>
#
# TARNWICK_BENCH_TREES chooses the trees as <listed files>:<runs> pairs (default
# "2080:41 20800:11 50000:5"); TARNWICK_BENCH_RUNS overrides every tree's runs.
#
# The build folder must hold the bench tools (tarnwick_bench_tree, tarnwick_bench_time); each
# tree's bundle is configured and built in a folder of its own beneath it, without the
# desktop backend, the tests or the benchmarks. The trees are generated there, never
# committed.
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
base="$build/bench-launcher"
trees=${TARNWICK_BENCH_TREES:-2080:41 20800:11 50000:5}

tools="$build/bench/launcher"

unset TARNWICK_HOME TARNWICK_CLI TARNWICK_MACHINE_ID TARNWICK_PORT TARNWICK_LOG_DIR XDG_DATA_HOME XDG_STATE_HOME

bench_tree() {
  local count=$1 runs=$2
  work="$base/$count"
  # The tree is regenerated only when missing, so its timestamps stay and the bundle is not
  # rebuilt on every run.
  if [ ! -f "$work/tree/listed.txt" ]; then
    "$tools/tarnwick_bench_tree" "$work/tree" "$count"
  fi

  cmake -S "$source_dir" -B "$work/bundle-build" -G Ninja \
    -DTARNWICK_RESOURCES="$work/tree/resources" \
    -DTARNWICK_BUILD_DESKTOP=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/bundle-build" --target Tarnwick >/dev/null

  app="$work/bundle-build/Tarnwick.app"
  resources="$app/Contents/Resources"
  listed=$(wc -l <"$work/tree/listed.txt")
  (cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 sha256sum) >"$work/sums.txt"

  home="$work/home"
  mkdir -p "$home"
  export HOME="$home"

  # Command mode must pass its check and reach the tool, which exits at once.
  "$app/Contents/MacOS/Tarnwick" status

  sha256sum=$(command -v sha256sum)
  ours=$("$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 -- "$app/Contents/MacOS/Tarnwick" status)
  theirs=$("$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 --cwd "$resources" -- \
    "$sha256sum" -c --quiet "$work/sums.txt")
  pinned_ours=$(taskset -c 0,1 "$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 -- \
    "$app/Contents/MacOS/Tarnwick" status)
  pinned_theirs=$(taskset -c 0,1 "$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 --cwd "$resources" -- \
    "$sha256sum" -c --quiet "$work/sums.txt")

  field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }
  ours_ms=$(field "$ours" median_ms)
  theirs_ms=$(field "$theirs" median_ms)
  rss_kib=$(field "$ours" max_rss_kib)
  largest=$(cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 stat -c %s | sort -n | tail -1)
  total=$(cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 stat -c %s | awk '{s += $1} END {print s}')
  # The check holds the manifest as a map and its position of every listed file, some 350
  # bytes a file: nothing for the real package, but 16 MiB more for 50,000 files. Beyond the
  # real package's count the limit grows by that much.
  extra=$(( listed > 2080 ? (listed - 2080) * 350 / 1024 : 0 ))
  limit_kib=$(( largest / 1024 + 16 * 1024 + extra ))

  pinned_ours_ms=$(field "$pinned_ours" median_ms)
  pinned_theirs_ms=$(field "$pinned_theirs" median_ms)

  ratio=$(awk -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN {printf "%.3f", a / b}')
  time_ok=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.25) ? "yes" : "NO"}')
  pinned_ratio=$(awk -v a="$pinned_ours_ms" -v b="$pinned_theirs_ms" 'BEGIN {printf "%.3f", a / b}')
  pinned_ok=$(awk -v r="$pinned_ratio" 'BEGIN {print (r <= 0.35) ? "yes" : "NO"}')
  memory_ok=$([ "$rss_kib" -lt "$limit_kib" ] && echo yes || echo NO)

  echo "-- $count files"
  printf 'files checked:            %s (%s KiB)\n' "$listed" "$(( total / 1024 ))"
  printf 'command mode, median:     %s ms over %s runs\n' "$ours_ms" "$runs"
  printf 'sha256sum -c, median:     %s ms over %s runs\n' "$theirs_ms" "$runs"
  printf 'ratio:                    %s (target <= 0.25: %s)\n' "$ratio" "$time_ok"
  printf 'pinned to cores 0,1:      command mode %s ms, sha256sum -c %s ms\n' "$pinned_ours_ms" "$pinned_theirs_ms"
  printf 'pinned ratio:             %s (target <= 0.35: %s)\n' "$pinned_ratio" "$pinned_ok"
  printf 'load average at the end:  %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'command mode, peak RSS:   %s KiB\n' "$rss_kib"
  printf 'largest file + 16 MiB:    %s KiB, with %s KiB for the files beyond 2080 (under: %s)\n' \
    "$limit_kib" "$extra" "$memory_ok"

  [ "$time_ok" = yes ] && [ "$pinned_ok" = yes ] && [ "$memory_ok" = yes ]
}

# One tree per shell of its own, so that any failing step ends that tree's measurement
# (errexit does not hold inside a function whose status is tested) and the others still run.
if [ "${2:-}" = --tree ]; then
  bench_tree "$3" "$4"
  exit
fi

cmake --build "$build" --target tarnwick_bench_tree tarnwick_bench_time >/dev/null
status=0
for tree in $trees; do
  "$BASH" "$0" "$build" --tree "${tree%%:*}" "${TARNWICK_BENCH_RUNS:-${tree##*:}}" || status=1
done
exit $status
