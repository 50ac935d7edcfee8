#!/usr/bin/env bash
# Desktop start-up and memory, side by side in one run: Tarnwick, Chromium's app mode,
# Debian's surf, and a minimal WebKitGTK window of our own (mini_webkit.c), each showing the
# demo server's page, on a private Xvfb display and session bus.
#
#   bench/desktop/run.sh BUILD_DIR
#
# The demo server is started once, with a temporary TARNWICK_HOME, and every program is
# pointed at it: Tarnwick through TARNWICK_PORT and the same TARNWICK_HOME (it finds the
# server running and hands over to it), the others through the server page's address with
# the token. desktop_probe.c starts each program and measures it from outside, the same
# way for all four:
#   first paint   process start to the first frame whose middle half is no longer one
#                 colour (X window pixels read every 4 ms); for Tarnwick that is the loader
#                 page, for the others the server page;
#   page request  (Tarnwick only) process start to the first connection to the server from
#                 its web engine's network process; the loader's 1.6 s floor is part of it;
#   memory        proportional set size (PSS) summed over the whole process tree, SETTLE
#                 seconds after the first paint.
# Each figure is the median of RUNS rounds (after one unmeasured warm-up run per program),
# in up to four modes:
#   chosen   Tarnwick as it runs on this machine, with the hardware acceleration policy it
#            chooses itself (tarnwick-doctor says which), and the minimal window given the
#            same policy; in every mode the minimal window's page process runs in WebKit's
#            sandbox whenever Tarnwick's does;
#   default  WebKitGTK's default policy (Tarnwick with TARNWICK_RENDERER=gpu);
#   never    compositing turned off from outside (WEBKIT_DISABLE_COMPOSITING_MODE=1);
#   two-cores  as chosen, with each program's tree pinned to processors 0 and 1 (taskset), the
#            size of the machines Tarnwick is built for.
# Chromium ignores all of that and always runs with --disable-gpu. Window sizes: 1280x820
# content for Tarnwick and the minimal window, --window-size=1280,820 for Chromium, surf's
# own default.
#
# Environment: RUNS (default 5), SETTLE (seconds, default 5); MODES and PROGRAMS narrow a
# run down (defaults "chosen two-cores default never" and "tarnwick chromium surf mini");
# targets are only judged between programs that were measured.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ -z "${TARNWICK_BENCH_ON_DISPLAY:-}" ]; then
  exec env TARNWICK_BENCH_ON_DISPLAY=1 "$root/tests/gtk/with_display.sh" "$0" "$build"
fi

runs=${RUNS:-5}
settle=${SETTLE:-5}
app="$build/Tarnwick.app/Contents/MacOS/Tarnwick"
tool="$build/Tarnwick.app/Contents/Resources/bin/tarnwick"
for f in "$app" "$tool"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done

# The programs to compare with are installed here, not by scripts/deps.sh: only this
# benchmark needs them.
missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v surf >/dev/null || missing+=(surf)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    { "${sudo[@]}" apt-get update >&2 &&
      DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The policy Tarnwick chooses here, and whether its page process runs in WebKit's
# sandbox, from its own doctor. The minimal window gets the same sandbox in every mode,
# so that like is compared with like.
doctor_json=$("$build/Tarnwick.app/Contents/MacOS/tarnwick-doctor" --json 2>/dev/null || true)
chosen_policy=default
if grep -q '"renderer":{[^}]*hardware acceleration: never' <<<"$doctor_json"; then
  chosen_policy=never
fi
sandbox=unconfined
mini_sandbox=()
if grep -q '"sandbox":{"ok":true' <<<"$doctor_json"; then
  sandbox=confined
  mini_sandbox=(sandbox)
fi

cc -O2 -o "$scratch/desktop_probe" "$here/desktop_probe.c" -lX11
# shellcheck disable=SC2046
cc -O2 -o "$scratch/mini_webkit" "$here/mini_webkit.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if port_free "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

home="$scratch/home"
mkdir -p "$home"
TARNWICK_HOME="$home" "$tool" serve --port "$port" >"$scratch/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  if [ -s "$home/token" ] && ! port_free "$port"; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$scratch/server.log" >&2; exit 1; }
  sleep 0.05
done
token=$(tr -d '[:space:]' <"$home/token")
page="http://127.0.0.1:$port/#token=$token"

# One measured start of `program` in `mode`; prints the probe's key=value lines.
measure() {
  local program=$1 mode=$2 run
  run=$(mktemp -d "$scratch/run.XXXXXX")
  # Fresh profile folders for every start, except for Mesa's shader cache: a desktop that
  # has run a program once has it, and compiling every shader anew would measure the
  # software renderer rather than the program.
  local env=(HOME="$run" XDG_CACHE_HOME="$run/cache" XDG_DATA_HOME="$run/data"
             XDG_CONFIG_HOME="$run/config" XDG_STATE_HOME="$run/state"
             MESA_SHADER_CACHE_DIR="$scratch/mesa-shader-cache")
  [ "$mode" = never ] && env+=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
  [ "$mode" = default ] && env+=(TARNWICK_RENDERER=gpu)
  local mini_policy=()
  case $mode in chosen | two-cores) [ "$chosen_policy" = never ] && mini_policy=(never) ;; esac
  local probe=("$scratch/desktop_probe" --settle "$settle" --timeout 60)
  # The program's whole tree on two processors, the size of the machines this runs on;
  # taskset execs the program in its own place, so the probe still starts the tree's root.
  local pin=()
  [ "$mode" = two-cores ] && pin=(taskset -c 0,1)
  case $program in
    tarnwick)
      env "${env[@]}" TARNWICK_HOME="$home" TARNWICK_PORT="$port" TARNWICK_LOG_DIR="$run/logs" \
        "${probe[@]}" --connect-port "$port" --connect-comm WebKitNetwork -- "${pin[@]}" "$app" ;;
    chromium)
      local flags=(--disable-gpu --no-first-run --disable-background-networking
                   --disable-component-update --disable-sync --user-data-dir="$run/chromium"
                   --window-size=1280,820)
      [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
      env "${env[@]}" "${probe[@]}" -- "${pin[@]}" chromium --app="$page" "${flags[@]}" ;;
    surf)
      env "${env[@]}" "${probe[@]}" -- "${pin[@]}" surf "$page" ;;
    mini)
      env "${env[@]}" "${probe[@]}" -- "${pin[@]}" "$scratch/mini_webkit" "$page" "${mini_policy[@]}" \
        "${mini_sandbox[@]}" ;;
  esac 2>>"$scratch/programs.log"
  rm -rf "$run"
}

median() { sort -n | awk 'NF {v[++n] = $1} END {print n ? v[int((n + 1) / 2)] : "none"}'; }

read -r -a programs <<<"${PROGRAMS:-tarnwick chromium surf mini}"
read -r -a modes <<<"${MODES:-chosen two-cores default never}"
declare -A paint memory connect procs breakdown

for program in "${programs[@]}"; do measure "$program" default >/dev/null || true; done

# The programs take turns within each round, so that a machine that slows down or speeds up
# during the run (a shared one does) weighs on all of them alike.
for mode in "${modes[@]}"; do
  declare -A paints=() mems=() connects=()
  for _ in $(seq "$runs"); do
    for program in "${programs[@]}"; do
      while IFS='=' read -r key value; do
        case $key in
          first_paint_ms) [ "$value" != none ] && paints[$program]+="$value " ;;
          pss_kib) mems[$program]+="$value " ;;
          connect_ms) [ "$value" != none ] && connects[$program]+="$value " ;;
          processes) procs[$mode,$program]=$value ;;
          pss_by_process) breakdown[$mode,$program]=$value ;;
        esac
      done < <(measure "$program" "$mode" || true)
    done
  done
  for program in "${programs[@]}"; do
    paint[$mode,$program]=$(printf '%s\n' ${paints[$program]:-} | median)
    memory[$mode,$program]=$(printf '%s\n' ${mems[$program]:-} | median)
    connect[$mode,$program]=$(printf '%s\n' ${connects[$program]:-} | median)
    [ "$program" = tarnwick ] || continue
    echo "($mode) Tarnwick's first paints: ${paints[$program]:-none}; Chromium's: ${paints[chromium]:-none}" >&2
  done
done

mib() { [ "$1" = none ] && echo none || awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }

echo "Desktop start-up and memory (median of $runs runs, memory $settle s after first paint)"
echo "Tarnwick's own choice here (mode chosen): hardware acceleration $chosen_policy; page process $sandbox (the minimal window too); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-9s %15s %11s %10s\n' acceleration program first_paint_ms pss_MiB processes
for mode in "${modes[@]}"; do
  for program in "${programs[@]}"; do
    printf '%-9s %-9s %15s %11s %10s\n' "$mode" "$program" "${paint[$mode,$program]:-none}" \
      "$(mib "${memory[$mode,$program]:-none}")" "${procs[$mode,$program]:-?}"
  done
done
for mode in "${modes[@]}"; do
  echo "Tarnwick ($mode): server page requested at ${connect[$mode,tarnwick]:-none} ms (the loader stays at least 1.6 s)"
done

echo "PSS by process in KiB (last run):"
for mode in "${modes[@]}"; do
  for program in "${programs[@]}"; do
    echo "  $mode $program: ${breakdown[$mode,$program]:-none}"
  done
done

status=0
check() {  # name, condition as awk expression over a and b, a, b
  local verdict
  if [ "$3" = none ] || [ "$4" = none ]; then
    verdict="no figure"
  elif awk -v a="$3" -v b="$4" "BEGIN {exit !($2)}"; then
    verdict=met
  else
    verdict=missed
    status=1
  fi
  printf '  %-62s %s\n' "$1" "$verdict"
}
echo "Targets:"
for mode in "${modes[@]}"; do
  check "$mode: first paint no later than Chromium's" "a <= b" \
    "${paint[$mode,tarnwick]:-none}" "${paint[$mode,chromium]:-none}"
  check "$mode: memory at most 1.05 x the minimal WebKitGTK window's" "a <= 1.05 * b" \
    "${memory[$mode,tarnwick]:-none}" "${memory[$mode,mini]:-none}"
  check "$mode: memory at most 0.75 x Chromium's" "a <= 0.75 * b" \
    "${memory[$mode,tarnwick]:-none}" "${memory[$mode,chromium]:-none}"
done
exit $status
