#!/usr/bin/env bash
# Runs the whole suite on the normal build and the unit label on the sanitizer build, RUNS
# times each, pinned to two cores with four test jobs, the way a small busy machine runs
# them, and prints how many runs came out clean and which tests failed how often. Run it
# again after any change that touches processes, timers or the main loop.
#
#   tests/flake_check.sh            # 20 runs of each kind
#   tests/flake_check.sh 5 suite    # 5 runs of the whole suite only ("asan" for the other)
#
# CPUS (default 0,1), JOBS (default 4), BUILD (default build), ASAN_BUILD (default
# build-asan) and LOGS (default $BUILD/flake-logs) change the set-up. Each run's CTest
# output is kept in LOGS as suite-N.log or asan-N.log. The status is 0 only if every run
# was clean.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20}
kinds=${2:-suite asan}
cpus=${CPUS:-0,1}
jobs=${JOBS:-4}
build=${BUILD:-build}
asan=${ASAN_BUILD:-build-asan}
logs=${LOGS:-$build/flake-logs}

build_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" >/dev/null
}

run_kind() {
  local kind=$1 dir=$2
  shift 2
  local clean=0 i log
  declare -A failures=()
  for ((i = 1; i <= runs; i++)); do
    log="$logs/$kind-$i.log"
    if taskset -c "$cpus" "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
      $([[ $kind == asan ]] && echo -L unit) >"$log" 2>&1; then
      clean=$((clean + 1))
      echo "$kind run $i: clean"
    else
      local names
      # CTest lists each failed test after this heading as "  <n> - <name> (<reason>)".
      names=$(sed -n '/The following tests FAILED/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p')
      [[ -n $names ]] || names="(no test named; see $log)"
      echo "$kind run $i: FAILED:" $names
      for name in $names; do failures[$name]=$((${failures[$name]:-0} + 1)); done
    fi
  done
  summary+="$kind: $clean of $runs runs clean"$'\n'
  for name in "${!failures[@]}"; do summary+="  $name failed ${failures[$name]} times"$'\n'; done
  [[ $clean -eq $runs ]]
}

mkdir -p "$logs"
summary=""
status=0
for kind in $kinds; do
  case $kind in
    suite)
      build_tree "$build" || { echo "the build in $build failed"; exit 2; }
      run_kind suite "$build" env || status=1
      ;;
    asan)
      build_tree "$asan" -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_BENCH=OFF ||
        { echo "the build in $asan failed"; exit 2; }
      run_kind asan "$asan" env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 || status=1
      ;;
    *)
      echo "unknown kind: $kind (suite or asan)"
      exit 2
      ;;
  esac
done
echo
printf '%s' "$summary"
exit $status
