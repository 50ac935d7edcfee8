#!/usr/bin/env bash
# Runs a command with a display and a session bus of its own, so desktop tests need no
# real session and never touch the user's.
#
#   tests/gtk/with_display.sh COMMAND [ARGUMENT...]
#
# Starts Xvfb on a free display (it picks the number itself and reports it through
# -displayfd) with TCP turned off and no reset when its last client leaves, and a private
# dbus-daemon --session. Exports DISPLAY and DBUS_SESSION_BUS_ADDRESS, sets GDK_BACKEND=x11
# and unsets WAYLAND_DISPLAY (so GTK uses this display even inside a Wayland session),
# runs the command, then stops both servers, also when the command fails or the script is
# interrupted. The script exits with the command's status, or 127 when the display or the
# bus could not be started.
#
# WITH_DISPLAY_SCREEN overrides the screen geometry (default 1920x1200x24), and
# WITH_DISPLAY_BUS_CONFIG the bus's configuration (default: the standard session bus, which
# starts the desktop services installed, such as the file chooser portal). Several runs
# may go on at once: each gets its own display and bus.
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX") || exit 127
xvfb_pid=
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$bus_pid" ] && wait "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until a server has written its line to `file`, or gives up when it has died.
await_line() {
  local file=$1 pid=$2 tries=0
  while [ ! -s "$file" ] || [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -gt 1000 ] && return 1
    sleep 0.01
  done
}

# -noreset: an X server resets when its last client leaves, and a connection made while it
# does fails. A desktop's display never resets (its window manager and panel stay
# connected), but here a test's program is often the only client: one that quits and
# starts again, as the updater's swap does, would now and then find no display.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${WITH_DISPLAY_SCREEN:-1920x1200x24}" \
  3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! await_line "$scratch/display" "$xvfb_pid"; then
  echo "with_display: Xvfb did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 127
fi

bus_kind=--session
[ -n "${WITH_DISPLAY_BUS_CONFIG:-}" ] && bus_kind="--config-file=$WITH_DISPLAY_BUS_CONFIG"
dbus-daemon "$bus_kind" --nofork --nopidfile --print-address=3 \
  3>"$scratch/bus" >"$scratch/dbus.log" 2>&1 &
bus_pid=$!
if ! await_line "$scratch/bus" "$bus_pid"; then
  echo "with_display: dbus-daemon did not start:" >&2
  cat "$scratch/dbus.log" >&2
  exit 127
fi

export DISPLAY=":$(head -n 1 "$scratch/display")"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$scratch/bus")"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

"$@"
status=$?
exit $status
