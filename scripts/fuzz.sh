#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh check              every target over its corpus, then 5 seconds of fuzzing
#   scripts/fuzz.sh TARGET SECONDS     one target for that long
#   scripts/fuzz.sh all SECONDS        every target for that long, one after another
#
# The seed corpora in fuzz/corpus/<target>/ are only read; what a run finds goes to
# build-fuzz/corpus/<target>/ (new inputs) and build-fuzz/findings/<target>/ (inputs that
# crashed or broke a property). Copy an input that found a fault into fuzz/corpus/<target>/
# once it is fixed, so every later check runs it again. FUZZ_JOBS sets the build's jobs;
# FUZZ_SKIP_BUILD=1 runs the targets as last built (for several runs at once).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-fuzz"

if [ "${FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_DESKTOP=OFF \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
  mapfile -t targets < "$build/fuzz_targets.txt"
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
fi
mapfile -t targets < "$build/fuzz_targets.txt"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run TARGET SECONDS: fuzzes from the seed corpus and what earlier runs found.
run() {
  local target=$1 seconds=$2
  local seeds="$root/fuzz/corpus/$target" found="$build/corpus/$target" findings="$build/findings/$target"
  mkdir -p "$seeds" "$found" "$findings"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$found" "$seeds"
}

# check TARGET: every seed input once (a fault found before is found again), then a short run.
check() {
  local target=$1
  local seeds="$root/fuzz/corpus/$target" scratch
  "$build/fuzz/$target" -runs=0 -timeout=10 "$seeds"/* >/dev/null 2>"$build/$target.seeds.log" ||
    { cat "$build/$target.seeds.log" >&2; echo "fuzz: $target fails on its seed corpus" >&2; return 1; }
  scratch=$(mktemp -d)
  if ! "$build/fuzz/$target" -max_total_time=5 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch" "$seeds" >"$build/$target.check.log" 2>&1; then
    cat "$build/$target.check.log" >&2
    echo "fuzz: $target found a fault; the input is in $build/findings/$target/" >&2
    mkdir -p "$build/findings/$target"
    cp "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* "$build/findings/$target/" 2>/dev/null || true
    rm -rf "$scratch"
    return 1
  fi
  rm -rf "$scratch"
  echo "fuzz: $target passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/$target.check.log" | grep -o '[0-9]*$' || echo '?') runs)"
}

case "${1:-check}" in
check)
  failed=0
  for t in "${targets[@]}"; do check "$t" || failed=1; done
  exit $failed
  ;;
all)
  for t in "${targets[@]}"; do run "$t" "${2:?seconds}"; done
  ;;
*)
  run "$1" "${2:?seconds}"
  ;;
esac
