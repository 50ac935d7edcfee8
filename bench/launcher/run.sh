#!/usr/bin/env bash
# Command mode against `sha256sum -c` over the same files of a package-shaped tree, with
# every core and pinned to two (taskset -c 0,1). For each series it prints:
# - wall: command mode's median wall time, from start to the exit of the tool;
# - cpu: its median CPU time, user and system, all threads;
# - fixed: the same executable failing its check at once (a copy of the bundle whose
#   resource folder is empty): start, loading, the manifest, the threads, the exit;
# - threads: how many threads the check ran on (counted once with strace);
# - bound: 1.3 x (fixed + cpu / usable cores), which the wall time must not pass;
# - the ratio to `sha256sum -c`, against the tree's target;
# and command mode's peak memory against the largest packaged file + 16 MiB.
# Three trees (bench/launcher/make_tree.cc): a vendored bundle of 2080 listed files, one gem
# folder per file; 20,800 files in gems of a few dozen files, about 270 MB; and 50,000 small
# files. The larger ones run fewer times. The series of a tree run one after another, so a
# busy machine weighs on all of them alike; the load average is printed with each.
#
#   bench/launcher/run.sh <build folder>
#
# TARNWICK_BENCH_TREES chooses the trees as <shape>:<listed files>:<runs> (default
# "vendored:2080:41 library:20800:11 small:50000:5"); TARNWICK_BENCH_RUNS overrides every
# tree's runs.
#
# The build folder must hold the bench tools (tarnwick_bench_tree, tarnwick_bench_time); each
# tree's bundle is configured and built in a folder of its own beneath it, without the
# desktop backend, the tests or the benchmarks. The trees are generated there, never
# committed.
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
base="$build/bench-launcher"
trees=${TARNWICK_BENCH_TREES:-vendored:2080:41 library:20800:11 small:50000:5}

tools="$build/bench/launcher"

unset TARNWICK_HOME TARNWICK_CLI TARNWICK_MACHINE_ID TARNWICK_PORT TARNWICK_LOG_DIR XDG_DATA_HOME XDG_STATE_HOME

field() { sed -n "s/.*$2=\([0-9.]*\).*/\1/p" <<<"$1"; }

# Threads the check of `app` runs on, under the given command prefix (taskset or nothing).
threads_of() {
  local trace
  trace=$(mktemp)
  "$@" strace -f -qq -e trace=clone,clone3 -o "$trace" "$app/Contents/MacOS/Tarnwick" status >/dev/null 2>&1 || true
  # Threads share the address space (CLONE_VM without a new process's SIGCHLD); the tool's
  # own start is a process, not a thread.
  echo $(( $(grep -c 'CLONE_THREAD' "$trace" || true) + 1 ))
  rm -f "$trace"
}

bench_tree() {
  local shape=$1 count=$2 runs=$3
  work="$base/$shape-$count"
  # The tree is regenerated only when missing, so its timestamps stay and the bundle is not
  # rebuilt on every run.
  if [ ! -f "$work/tree/listed.txt" ]; then
    "$tools/tarnwick_bench_tree" "$work/tree" "$shape" "$count"
  fi

  cmake -S "$source_dir" -B "$work/bundle-build" -G Ninja \
    -DTARNWICK_RESOURCES="$work/tree/resources" \
    -DTARNWICK_BUILD_DESKTOP=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/bundle-build" --target Tarnwick >/dev/null

  app="$work/bundle-build/Tarnwick.app"
  resources="$app/Contents/Resources"
  listed=$(wc -l <"$work/tree/listed.txt")
  (cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 sha256sum) >"$work/sums.txt"

  # The same executable with nothing to check: every listed file is missing, and the first
  # one tried ends the check.
  failing="$work/failing/Tarnwick.app"
  rm -rf "$work/failing"
  mkdir -p "$failing/Contents/Resources"
  for entry in "$app/Contents"/*; do
    [ "$(basename "$entry")" = Resources ] || cp -a "$entry" "$failing/Contents/"
  done

  home="$work/home"
  mkdir -p "$home"
  export HOME="$home"

  # Command mode must pass its check and reach the tool, which exits at once.
  "$app/Contents/MacOS/Tarnwick" status

  sha256sum=$(command -v sha256sum)
  largest=$(cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 stat -c %s | sort -n | tail -1)
  total=$(cd "$resources" && tr '\n' '\0' <"$work/tree/listed.txt" | xargs -0 stat -c %s | awk '{s += $1} END {print s}')
  limit_kib=$(( largest / 1024 + 16 * 1024 ))
  case $shape in vendored) targets="0.25 0.35" ;; *) targets="0.15 -" ;; esac

  echo "-- $shape tree: $listed files checked, $(( total / 1024 / 1024 )) MiB, largest $(( largest / 1024 )) KiB"
  printf '%-14s %8s %8s %8s %7s %8s %11s %7s %7s %s\n' series wall cpu fixed threads bound sha256sum ratio target ok
  local ok=yes rss_kib=0 series
  for series in all pinned; do
    local prefix=() cores
    if [ $series = pinned ]; then prefix=(taskset -c 0,1); cores=2; else cores=$(nproc); fi
    ours=$("${prefix[@]}" "$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 -- "$app/Contents/MacOS/Tarnwick" status)
    fixed=$("${prefix[@]}" "$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 --status 78 -- \
      "$failing/Contents/MacOS/Tarnwick" status)
    theirs=$("${prefix[@]}" "$tools/tarnwick_bench_time" --runs "$runs" --warmup 5 --cwd "$resources" -- \
      "$sha256sum" -c --quiet "$work/sums.txt")
    threads=$(threads_of "${prefix[@]}")

    wall=$(field "$ours" median_ms)
    cpu=$(field "$ours" cpu_ms)
    fixed_ms=$(field "$fixed" median_ms)
    theirs_ms=$(field "$theirs" median_ms)
    rss=$(field "$ours" max_rss_kib)
    [ "$rss" -gt "$rss_kib" ] && rss_kib=$rss
    target=$(cut -d' ' -f$([ $series = all ] && echo 1 || echo 2) <<<"$targets")
    read -r bound ratio verdict < <(awk -v w="$wall" -v c="$cpu" -v f="$fixed_ms" -v n="$cores" -v t="$theirs_ms" \
      -v target="$target" 'BEGIN {
        b = 1.3 * (f + c / n); r = w / t
        v = (w <= b && (target == "-" || r <= target)) ? "yes" : "NO"
        printf "%.2f %.3f %s\n", b, r, v }')
    [ "$verdict" = yes ] || ok=no
    printf '%-14s %8s %8s %8s %7s %8s %11s %7s %7s %s\n' "$series ($cores)" "$wall" "$cpu" "$fixed_ms" "$threads" \
      "$bound" "$theirs_ms" "$ratio" "$target" "$verdict"
  done
  memory_ok=$([ "$rss_kib" -lt "$limit_kib" ] && echo yes || echo NO)
  [ "$memory_ok" = yes ] || ok=no
  printf 'peak RSS %s KiB; largest file + 16 MiB %s KiB (under: %s)\n' "$rss_kib" "$limit_kib" "$memory_ok"
  printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$ok" = yes ]
}

# One tree per shell of its own, so that any failing step ends that tree's measurement
# (errexit does not hold inside a function whose status is tested) and the others still run.
if [ "${2:-}" = --tree ]; then
  bench_tree "$3" "$4" "$5"
  exit
fi

cmake --build "$build" --target tarnwick_bench_tree tarnwick_bench_time >/dev/null
status=0
for tree in $trees; do
  IFS=: read -r shape count runs <<<"$tree"
  "$BASH" "$0" "$build" --tree "$shape" "$count" "${TARNWICK_BENCH_RUNS:-$runs}" || status=1
done
exit $status
