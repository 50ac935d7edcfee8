#!/usr/bin/env bash
# What the tray monitor costs while Tarnwick sits idle: Tarnwick runs against the demo server,
# whose sessions answer holds 1000 sessions (about 340 KB, a tenth of them waiting for
# approval), on a private Xvfb display and session bus, with WebKit's hardware acceleration
# set to never so every run paints the same way. Figures, over DURATION seconds (default
# 60) that start once the server page has loaded and the automation hook has answered:
#   CPU         user + system time of the UI process alone (its web and network processes
#               are not counted), as a share of one core; both pollers run all the while;
#   poll        the time one sessions poll takes from the body's arrival to its last
#               decision, reading on the worker and freeing what it handed over included,
#               as the program itself measures it in a build made with
#               -DTARNWICK_TIME_POLLS=ON (median and worst of the polls seen), and its parts:
#               the worker's start, the reading, the pages first touched meanwhile, the
#               way back to the main thread, the decisions and the freeing;
#   PSS         proportional set size of the whole process tree before the card was first
#               opened, and SETTLE seconds (default 10) after the item's Activate opened it;
#               each the median of five readings a second apart. PSS divides shared pages
#               among every process that maps them, machine-wide, so on a machine where
#               other WebKit programs come and go it moves by tens of MiB on its own; the
#               card's cost is therefore judged on the tree's private memory (private clean
#               + private dirty), which only this tree's own pages make up.
# Targets: under 1% of one core; a poll under 5 ms at the median and 8 ms at worst; the open
# card adds at most 40 MiB.
#
#   bench/menubar/run.sh BUILD_DIR
#
# The optimised build with the poll timer goes to BUILD_DIR/menubar-bench.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
mkdir -p "$1"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
duration=${DURATION:-60}
settle=${SETTLE:-10}

bench_build="$build/menubar-bench"
if [ -z "${TARNWICK_BENCH_ON_DISPLAY:-}" ]; then
  cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TIME_POLLS=ON \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$bench_build" -j "${JOBS:-$(nproc)}" >/dev/null
  exec env TARNWICK_BENCH_ON_DISPLAY=1 "$root/tests/gtk/with_display.sh" "$0" "$build"
fi

app="$bench_build/Tarnwick.app/Contents/MacOS/Tarnwick"
tool="$bench_build/Tarnwick.app/Contents/Resources/bin/tarnwick"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-menubar-bench.XXXXXX")
server_pid=
app_pid=
cleanup() {
  for pid in $app_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---- The sessions answer ----
{
  printf '{"sessions":['
  for i in $(seq 1 1000); do
    [ "$i" -gt 1 ] && printf ','
    state=working
    [ $((i % 10)) -eq 0 ] && state=permission
    printf '{"id":"s-%d","provider":"%s","state":"%s","project":"harbor-api-%d","cwd":"/home/demo/src/harbor-api-%d",' \
      "$i" "$([ $((i % 3)) -eq 0 ] && echo codex || echo claude)" "$state" "$i" "$i"
    printf '"activity_at":"2025-03-04T05:06:07.250Z","ticket":{"id":"TW-%d","title":"Retry failed webhook deliveries, part %d"},' "$i" "$i"
    printf '"approval":{"id":%d,"summary":"Run bundle exec rake db:migrate in the harbor API project"}}' "$((100000 + i))"
  done
  printf ']}'
} >"$scratch/sessions.json"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 20000))
while ! port_free "$port"; do port=$((port + 1)); done

home="$scratch/home"
mkdir -p "$home"
env TARNWICK_HOME="$home" TARNWICK_PORT="$port" TARNWICK_DEMO_SESSIONS="$scratch/sessions.json" \
  "$tool" serve --port "$port" >"$scratch/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$home/token" ] && ! port_free "$port" && break
  sleep 0.1
done
[ -s "$home/token" ] || { echo "the demo server did not start" >&2; cat "$scratch/server.log" >&2; exit 1; }

env TARNWICK_HOME="$home" TARNWICK_PORT="$port" TARNWICK_LOG_DIR="$scratch/logs" \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 TARNWICK_EVAL_JS='return "loaded"' \
  "$app" >"$scratch/app.out" 2>"$scratch/app.err" &
app_pid=$!

# The automation hook answers three seconds after the server page has loaded.
for _ in $(seq 1 600); do
  grep -q '^eval: loaded' "$scratch/app.out" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^eval: loaded' "$scratch/app.out" || { echo "the server page did not load" >&2; cat "$scratch/app.err" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
descendants() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do descendants "$p"; done
}
# Sums, over the tree, "pss" (Pss) or "private" (Private_Clean + Private_Dirty) in KiB.
tree_kib() {
  local total=0 p kib
  for p in $(descendants "$1"); do
    if [ "$2" = pss ]; then
      kib=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    else
      kib=$(awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    fi
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# The web process's heap grows and shrinks with its collector, so one reading is noise: the
# median of five, a second apart.
tree_median_kib() {
  local i
  for i in 1 2 3 4 5; do
    tree_kib "$1" "$2"
    if [ "$i" -lt 5 ]; then sleep 1; fi
  done | sort -n | sed -n 3p
}

polls_before=$(grep -c 'sessions poll took' "$scratch/app.err" || true)
cpu_before=$(cpu_ticks "$app_pid")
sleep "$duration"
cpu_after=$(cpu_ticks "$app_pid")
pss_before=$(tree_median_kib "$app_pid" pss)
private_before=$(tree_median_kib "$app_pid" private)

grep 'sessions poll took' "$scratch/app.err" | tail -n +"$((polls_before + 1))" |
  awk '{ print $(NF-1) }' | sort -n >"$scratch/polls"
poll_count=$(wc -l <"$scratch/polls")
[ "$poll_count" -gt 0 ] || { echo "no sessions poll was timed" >&2; tail -20 "$scratch/app.err" >&2; exit 1; }
poll_median=$(awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }' "$scratch/polls")
poll_worst=$(tail -1 "$scratch/polls")
# Where a poll's time goes: the worker's start after the body arrived, the reading on it (and
# the pages the process touched for the first time meanwhile), the way back to the main
# thread, the decisions, and freeing what the worker handed over.
grep 'sessions poll parts:' "$scratch/app.err" | tail -n +"$((polls_before + 1))" >"$scratch/parts" || true
poll_parts=$(awk '
  { for (i = 5; i < NF; i += 2) { v[$i, NR] = $(i + 1); if (NR == 1) names[++n] = $i } }
  END {
    for (k = 1; k <= n; k++) {
      m = 0; for (r = 1; r <= NR; r++) a[r] = v[names[k], r] + 0
      for (r = 2; r <= NR; r++) { x = a[r]; j = r - 1; while (j > 0 && a[j] > x) { a[j + 1] = a[j]; j-- } a[j + 1] = x }
      printf "%s%s %s/%s", (k > 1 ? ", " : ""), names[k], a[int((NR + 1) / 2)], a[NR]
    }
  }' "$scratch/parts")

# Open the card as a tray host would: Activate on the item the UI process serves. The item
# owns no name of its own (it registers by object path), so it is found by its connection:
# the one of the UI process that answers Activate on /StatusNotifierItem.
activated=
for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
  owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | grep -o '[0-9][0-9]*' | tail -1 || true)
  [ "$owner" = "$app_pid" ] || continue
  if gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
       --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null 2>&1; then
    activated=$name
    break
  fi
done
[ -n "$activated" ] || { echo "the UI process serves no tray item" >&2; exit 1; }
sleep "$settle"
if command -v xwininfo >/dev/null && ! xwininfo -root -tree | grep -q ' 380x480+'; then
  echo "the card did not open" >&2
  exit 1
fi
pss_card=$(tree_median_kib "$app_pid" pss)
private_card=$(tree_median_kib "$app_pid" private)

cpu_share=$(awk -v t="$((cpu_after - cpu_before))" -v hz="$ticks" -v d="$duration" 'BEGIN { printf "%.2f", 100 * t / hz / d }')
card_mib=$(awk -v a="$pss_card" -v b="$pss_before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
card_private_mib=$(awk -v a="$private_card" -v b="$private_before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
size_kb=$(($(stat -c %s "$scratch/sessions.json") / 1000))

echo "sessions answer: 1000 sessions, ${size_kb} KB; ${duration} s after the server page loaded"
echo "CPU of the UI process: ${cpu_share}% of one core (target < 1%)"
echo "sessions poll, body arrival to last decision: median ${poll_median} ms, worst ${poll_worst} ms over ${poll_count} polls (target: median < 5 ms, worst < 8 ms)"
[ -n "$poll_parts" ] && echo "  its parts, median/worst (ms; faults: pages the process touched first during the reading): $poll_parts"
echo "tree PSS: $((pss_before / 1024)) MiB before the card, $((pss_card / 1024)) MiB with it open: ${card_mib} MiB"
echo "tree private memory: $((private_before / 1024)) MiB before the card, $((private_card / 1024)) MiB with it open: ${card_private_mib} MiB (target <= 40 MiB)"

status=0
awk -v c="$cpu_share" 'BEGIN { exit !(c < 1) }' || { echo "CPU target missed"; status=1; }
awk -v p="$poll_median" -v w="$poll_worst" 'BEGIN { exit !(p < 5 && w < 8) }' || { echo "poll target missed"; status=1; }
awk -v m="$card_private_mib" 'BEGIN { exit !(m <= 40) }' || { echo "card memory target missed"; status=1; }
exit $status
