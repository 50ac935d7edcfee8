#!/usr/bin/env bash
# The background service's switch against a real systemd user manager: how long switching
# on and off takes (median and worst of 5 each way), and the main loop's longest stall
# meanwhile (target <= 20 ms). The manager runs for this bench alone, as the tests run
# theirs: a cgroup, a mount namespace, a runtime folder and a config folder of its own.
# Needs root; prints why and skips where no manager can run.
#
#   bench/service/run.sh <build folder>
#
# TARNWICK_BENCH_SWITCHES changes the count.
set -uo pipefail

build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
cmake --build "$build" --target tarnwick_service_bench >/dev/null || exit 1

skip() { echo "skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the manager's cgroup and mount namespace"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
[ -e /usr/lib/systemd/user/dbus.socket ] || skip "dbus-user-session is not installed"
roots=()
for r in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d "$r" ] && roots+=("$r"); done
[ ${#roots[@]} -gt 0 ] && [ -w "${roots[0]}" ] || skip "no writable cgroup hierarchy"

scratch=$(mktemp -d /tmp/tarnwick-service-bench.XXXXXX)
name="tarnwick-bench-$$"
manager=
cleanup() {
  for _ in 1 2 3; do
    pids=$(for r in "${roots[@]}"; do find "$r/$name" -name cgroup.procs -exec cat {} + 2>/dev/null; done)
    [ -z "$pids" ] && break
    kill -9 $pids 2>/dev/null
    sleep 0.2
  done
  for r in "${roots[@]}"; do find "$r/$name" -depth -type d -exec rmdir {} + 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/runtime" "$scratch/config/systemd/user"
chmod 700 "$scratch/runtime"
join=""
for r in "${roots[@]}"; do mkdir "$r/$name"; join="$join echo \$\$ > '$r/$name/cgroup.procs';"; done
env -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  sh -c "$join exec unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec /lib/systemd/systemd --user'" \
  >"$scratch/manager.log" 2>&1 &
manager=$!
# Ended with everything else in its cgroup; the shell need not report how.
disown "$manager"
export XDG_RUNTIME_DIR="$scratch/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/runtime/bus"
for _ in $(seq 1 300); do
  [ -S "$scratch/runtime/bus" ] && systemctl --user show-environment >/dev/null 2>&1 && break
  kill -0 "$manager" 2>/dev/null || { cat "$scratch/manager.log"; skip "the user manager did not start"; }
  sleep 0.1
done

tool="$build/Tarnwick.app/Contents/Resources/bin/tarnwick"
template="$build/Tarnwick.app/Contents/Library/systemd/org.tarnwick.Tarnwick.service"
HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" "$build/bench/service/tarnwick_service_bench" \
  "$tool" "$template" "$scratch/config/systemd/user" "${TARNWICK_BENCH_SWITCHES:-5}"
