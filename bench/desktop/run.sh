#!/usr/bin/env bash
# Desktop start-up, memory and idle CPU, side by side in one run: Tarnwick, Chromium's app
# mode, Debian's surf, and a bare WebKitGTK window of our own (mini_webkit.c), each showing
# the demo server's page, on a private Xvfb display and session bus.
#
#   bench/desktop/run.sh BUILD_DIR
#
# The demo server is started once, with a temporary TARNWICK_HOME, and every program is
# pointed at it: Tarnwick through TARNWICK_PORT and the same TARNWICK_HOME (it finds the
# server running and hands over to it), the others through the server page's address with
# the token. So no tree holds the server: each is the program and all its descendants (web
# engine processes and the sandbox's bwrap and xdg-dbus-proxy helpers included).
# desktop_probe.c starts each program and measures it from outside, the same way for all:
#   first paint   process start to the first frame whose middle half is no longer one
#                 colour (X window pixels read every 4 ms): Tarnwick's loader, the server
#                 page for the others;
#   page paint    process start to the first frame of the server page itself (content on
#                 the front end's own background colour, read from its stylesheet);
#   page request  (Tarnwick only) process start to the first connection to the server from
#                 its web engine's network process; the loader's 1.6 s floor is part of it;
#   memory        private memory (Private_Clean + Private_Dirty, smaps_rollup) summed over
#                 the tree, SETTLE seconds after the page paint, so every program is in the
#                 same state: the server page loaded and idle. Proportional set size (PSS)
#                 is printed beside it; it also counts shares of libraries other programs
#                 map, and so drifts with whatever else runs on the machine. So does private
#                 memory, the other way: a library's clean pages count as private while no
#                 other process maps them (tens of MiB of WebKit's code when no other WebKit
#                 program runs), so Private_Dirty alone is printed too;
#   idle CPU      the tree's CPU time over the IDLE seconds after that, in % of one core.
# Each figure is the median of RUNS rounds (after one unmeasured warm-up run per program),
# in these modes:
#   chosen     Tarnwick as it runs on this machine, with the hardware acceleration policy it
#              chooses itself (tarnwick-doctor says which);
#   two-cores  the same with each program's tree pinned to processors 0 and 1 (taskset), the
#              size of the machines Tarnwick is built for;
#   default    (only when asked for) WebKitGTK's default policy (TARNWICK_RENDERER=gpu);
#   never      (only when asked for) compositing turned off from outside
#              (WEBKIT_DISABLE_COMPOSITING_MODE=1).
# In every mode the bare window is set up as Tarnwick sets up its view: the same
# acceleration policy, the page process in WebKit's sandbox whenever Tarnwick's is, and the
# document-viewer cache model. Chromium ignores all of that and always runs with
# --disable-gpu. Window sizes: 1280x820 content for Tarnwick and the bare window,
# --window-size=1280,820 for Chromium, surf's own default.
#
# Targets: Tarnwick's private memory at most 1.05 x the bare window's and 0.75 x Chromium's.
# Guards: Tarnwick's first paint no later than the server page's in Chromium and the bare
# window; its server page within 10 % of its first paint plus the loader's 1.6 s; its idle
# tree under 1 % of a core.
#
# Environment: RUNS (default 5), SETTLE and IDLE (seconds, defaults 5 and 10); MODES and
# PROGRAMS narrow a run down or widen it (defaults "chosen two-cores" and "tarnwick chromium
# surf mini"); targets are only judged between programs that were measured. SMAPS_DIR keeps
# each program's /proc/PID/smaps from the last round of each mode, and the mappings that
# make up the difference between Tarnwick and the bare window are printed from them (a
# temporary folder when unset).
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
idle=${IDLE:-10}
app="$build/Tarnwick.app/Contents/MacOS/Tarnwick"
tool="$build/Tarnwick.app/Contents/Resources/bin/tarnwick"
for f in "$app" "$tool"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 2; }
done
# The front end's background colour, by which the probe tells its page from the loader.
stylesheets=("$build"/Tarnwick.app/Contents/Resources/app/dist/assets/*.css)
page_colour=$(grep -m 1 -o -- '--bg: *#[0-9a-fA-F]\{6\}' "${stylesheets[0]}" 2>/dev/null | sed 's/.*#//')
[ -n "$page_colour" ] || { echo "no background colour (--bg) in the front end's stylesheet" >&2; exit 2; }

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
smaps=${SMAPS_DIR:-$scratch/smaps}

# The policy Tarnwick chooses here, and whether its page process runs in WebKit's
# sandbox, from its own doctor. The bare window gets the same sandbox in every mode,
# so that like is compared with like.
doctor_json=$("$build/Tarnwick.app/Contents/MacOS/tarnwick-doctor" --json 2>/dev/null || true)
chosen_policy=default
if grep -q '"renderer":{[^}]*hardware acceleration: never' <<<"$doctor_json"; then
  chosen_policy=never
fi
sandbox=unconfined
mini_setup=(viewer)
if grep -q '"sandbox":{"ok":true' <<<"$doctor_json"; then
  sandbox=confined
  mini_setup+=(sandbox)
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

# One measured start of `program` in `mode`; prints the probe's key=value lines and keeps
# the tree's smaps in `keep` when given.
measure() {
  local program=$1 mode=$2 keep=${3:-} run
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
  local probe=("$scratch/desktop_probe" --settle "$settle" --idle "$idle" --timeout 60
               --page-colour "$page_colour")
  if [ -n "$keep" ]; then
    rm -rf "$keep" && mkdir -p "$keep"
    probe+=(--smaps-dir "$keep")
  fi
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
        "${mini_setup[@]}" ;;
  esac 2>>"$scratch/programs.log"
  rm -rf "$run"
}

median() { sort -g | awk 'NF {v[++n] = $1} END {print n ? v[int((n + 1) / 2)] : "none"}'; }

read -r -a programs <<<"${PROGRAMS:-tarnwick chromium surf mini}"
read -r -a modes <<<"${MODES:-chosen two-cores}"
declare -A first page private dirty pss cpu connect procs breakdown

for program in "${programs[@]}"; do measure "$program" default >/dev/null || true; done

# The programs take turns within each round, so that a machine that slows down or speeds up
# during the run (a shared one does) weighs on all of them alike.
for mode in "${modes[@]}"; do
  declare -A firsts=() pages=() privates=() dirties=() psses=() cpus=() connects=()
  for round in $(seq "$runs"); do
    for program in "${programs[@]}"; do
      keep=
      [ "$round" = "$runs" ] && keep="$smaps/$mode/$program"
      while IFS='=' read -r key value; do
        [ "$value" = none ] && continue
        case $key in
          first_paint_ms) firsts[$program]+="$value " ;;
          page_paint_ms) pages[$program]+="$value " ;;
          private_kib) privates[$program]+="$value " ;;
          dirty_kib) dirties[$program]+="$value " ;;
          pss_kib) psses[$program]+="$value " ;;
          idle_cpu_pct) cpus[$program]+="$value " ;;
          connect_ms) connects[$program]+="$value " ;;
          processes) procs[$mode,$program]=$value ;;
          memory_by_process) breakdown[$mode,$program]=$value ;;
        esac
      done < <(measure "$program" "$mode" "$keep" || true)
    done
  done
  for program in "${programs[@]}"; do
    first[$mode,$program]=$(printf '%s\n' ${firsts[$program]:-} | median)
    page[$mode,$program]=$(printf '%s\n' ${pages[$program]:-} | median)
    private[$mode,$program]=$(printf '%s\n' ${privates[$program]:-} | median)
    dirty[$mode,$program]=$(printf '%s\n' ${dirties[$program]:-} | median)
    pss[$mode,$program]=$(printf '%s\n' ${psses[$program]:-} | median)
    cpu[$mode,$program]=$(printf '%s\n' ${cpus[$program]:-} | median)
    connect[$mode,$program]=$(printf '%s\n' ${connects[$program]:-} | median)
    echo "($mode) $program: private KiB ${privates[$program]:-none}; page paints ${pages[$program]:-none}" >&2
  done
done

mib() { [ "$1" = none ] && echo none || awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ratio() { { [ "$1" = none ] || [ "$2" = none ]; } && echo none || awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

echo "Desktop start-up, memory and idle CPU (median of $runs runs; memory $settle s after the server page's first paint, idle CPU over the $idle s after that)"
echo "Tarnwick's own choice here (mode chosen): hardware acceleration $chosen_policy; page process $sandbox (the bare window too, with the same cache model); load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
printf '%-9s %-9s %14s %13s %11s %9s %9s %11s %9s\n' mode program first_paint_ms page_paint_ms private_MiB dirty_MiB pss_MiB \
  idle_cpu_% processes
for mode in "${modes[@]}"; do
  for program in "${programs[@]}"; do
    printf '%-9s %-9s %14s %13s %11s %9s %9s %11s %9s\n' "$mode" "$program" "${first[$mode,$program]:-none}" \
      "${page[$mode,$program]:-none}" "$(mib "${private[$mode,$program]:-none}")" "$(mib "${dirty[$mode,$program]:-none}")" \
      "$(mib "${pss[$mode,$program]:-none}")" "${cpu[$mode,$program]:-none}" "${procs[$mode,$program]:-?}"
  done
done
for mode in "${modes[@]}"; do
  echo "Tarnwick ($mode): server page requested at ${connect[$mode,tarnwick]:-none} ms (the loader stays at least 1.6 s);" \
    "private memory $(ratio "${private[$mode,tarnwick]:-none}" "${private[$mode,mini]:-none}") x the bare window's," \
    "dirty $(ratio "${dirty[$mode,tarnwick]:-none}" "${dirty[$mode,mini]:-none}") x," \
    "PSS $(ratio "${pss[$mode,tarnwick]:-none}" "${pss[$mode,mini]:-none}") x"
done

echo "Memory by process in KiB, private:PSS (last run):"
for mode in "${modes[@]}"; do
  for program in "${programs[@]}"; do
    echo "  $mode $program: ${breakdown[$mode,$program]:-none}"
  done
done
for mode in "${modes[@]}"; do
  [ -d "$smaps/$mode/tarnwick" ] && [ -d "$smaps/$mode/mini" ] || continue
  echo "Private memory, Tarnwick against the bare window, by process and mapping (last run, $mode; differences of 64 KiB or more):"
  "$here/compare_smaps.sh" "$smaps/$mode/tarnwick" "$smaps/$mode/mini" 64 | sed 's/^/  /'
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
  printf '  %-72s %s\n' "$1" "$verdict"
}
echo "Targets:"
for mode in "${modes[@]}"; do
  check "$mode: private memory at most 1.05 x the bare WebKitGTK window's" "a <= 1.05 * b" \
    "${private[$mode,tarnwick]:-none}" "${private[$mode,mini]:-none}"
  check "$mode: private memory at most 0.75 x Chromium's" "a <= 0.75 * b" \
    "${private[$mode,tarnwick]:-none}" "${private[$mode,chromium]:-none}"
done
echo "Guards:"
for mode in "${modes[@]}"; do
  check "$mode: first paint no later than the server page's in Chromium" "a <= b" \
    "${first[$mode,tarnwick]:-none}" "${page[$mode,chromium]:-none}"
  check "$mode: first paint no later than the server page's in the bare window" "a <= b" \
    "${first[$mode,tarnwick]:-none}" "${page[$mode,mini]:-none}"
  check "$mode: server page within 1.1 x (first paint + 1600 ms)" "a <= 1.1 * (b + 1600)" \
    "${page[$mode,tarnwick]:-none}" "${first[$mode,tarnwick]:-none}"
  check "$mode: idle tree under 1 % of a core" "a < b" "${cpu[$mode,tarnwick]:-none}" 1
done
exit $status
