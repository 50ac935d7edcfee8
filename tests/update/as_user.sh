#!/usr/bin/env bash
# Runs an update test as an ordinary user. The updater refuses to replace a bundle as root
# (a copy root installed belongs to whoever installed it), and CI runs as root, so there the
# test, the bundle under test and the display script are copied to a staging folder that
# nobody owns, and the test runs as nobody with that folder as its home. As any other user
# the command runs as it is.
#
#   tests/update/as_user.sh [--display] RUBY TEST.rb [ARGUMENT...]
#
# TARNWICK_APP names the built bundle; the test sees the staged copy in the same variable.
set -eu

display=
if [ "${1:-}" = --display ]; then
  display=1
  shift
fi
ruby=$1
script=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "$display" ]; then exec "$here/../gtk/with_display.sh" "$ruby" "$script" "$@"; fi
  exec "$ruby" "$script" "$@"
fi

stage=$(mktemp -d /tmp/tarnwick-update-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp -a "$TARNWICK_APP" "$stage/Tarnwick.app"
cp "$here"/*.rb "$stage/"
cp "$here/../gtk/with_display.sh" "$stage/"
chmod 0755 "$stage"
chown -R nobody:nogroup "$stage"

run=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env --
     env "HOME=$stage" "TMPDIR=$stage" "PATH=/usr/local/bin:/usr/bin:/bin" "TARNWICK_APP=$stage/Tarnwick.app")
if [ -n "$display" ]; then run+=("$stage/with_display.sh"); fi
status=0
"${run[@]}" "$ruby" "$stage/$(basename "$script")" "$@" || status=$?
exit $status
