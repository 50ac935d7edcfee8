#!/usr/bin/env bash
# Runs a command in a Wayland session of its own: the Wayland counterpart of
# with_display.sh, so the desktop tests also run the way most Debian desktops do today.
#
#   tests/gtk/with_wayland.sh COMMAND [ARGUMENT...]
#
# Starts Weston's headless backend with its software renderer in a fresh XDG_RUNTIME_DIR
# (mode 0700, as Wayland clients insist), and a private dbus-daemon --session. Exports
# XDG_RUNTIME_DIR, WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS, sets GDK_BACKEND=wayland
# and unsets DISPLAY (so nothing quietly falls back to an X server), runs the command,
# then stops both servers, also when the command fails or the script is interrupted. The
# script exits with the command's status, or 127 when the compositor or the bus could not
# be started.
#
# WITH_WAYLAND_SIZE overrides the output's size (default 1920x1200). Several runs may go on
# at once: each has its own runtime folder, compositor and bus.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-wayland.XXXXXX") || exit 127
runtime="$scratch/runtime"
mkdir -m 0700 "$runtime" || exit 127
weston_pid=
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null
  [ -n "$bus_pid" ] && wait "$bus_pid" 2>/dev/null
  [ -n "$weston_pid" ] && wait "$weston_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs the rest of its arguments until they succeed, or gives up when the server `pid` has died.
await() {
  local pid=$1 tries=0
  shift
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -gt 1000 ] && return 1
    sleep 0.01
  done
}

# Ends once a server has written a whole line to the file.
has_line() {
  [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ]
}

size=${WITH_WAYLAND_SIZE:-1920x1200}
socket=wayland-tarnwick
# Clients may connect as soon as the socket exists: Weston binds it with its listen queue
# in place and answers them once its loop runs.
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --use-pixman --no-config \
  --socket="$socket" --idle-time=0 --width="${size%x*}" --height="${size#*x}" \
  >"$scratch/weston.log" 2>&1 &
weston_pid=$!
if ! await "$weston_pid" test -S "$runtime/$socket"; then
  echo "with_wayland: weston did not start:" >&2
  cat "$scratch/weston.log" >&2
  exit 127
fi

dbus-daemon --session --nofork --nopidfile --print-address=3 \
  3>"$scratch/bus" >"$scratch/dbus.log" 2>&1 &
bus_pid=$!
if ! await "$bus_pid" has_line "$scratch/bus"; then
  echo "with_wayland: dbus-daemon did not start:" >&2
  cat "$scratch/dbus.log" >&2
  exit 127
fi

export XDG_RUNTIME_DIR="$runtime"
export WAYLAND_DISPLAY="$socket"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$scratch/bus")"
unset DISPLAY
export GDK_BACKEND=wayland

"$@"
status=$?
exit $status
