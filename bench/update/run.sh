#!/usr/bin/env bash
# The main loop while the desktop's updater prepares a 50 MB release: a copy of the built
# bundle is installed in a staging folder with a key made here, a release with 50 MB of
# incompressible filler is archived and served on loopback, and the bench measures the
# longest stall of a 1 ms timer meanwhile (target: < 5 ms).
#
#   bench/update/run.sh <build folder>
set -euo pipefail

build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
cmake --build "$build" --target Tarnwick tarnwick_update_bench >/dev/null

stage=$(mktemp -d /tmp/tarnwick-update-bench.XXXXXX)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"

plist() {  # version [key]
  local key_entry=
  [ -n "${2:-}" ] && key_entry="<key>TarnwickUpdatePublicKey</key><string>$2</string>"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>org.tarnwick.Tarnwick</string><key>CFBundleShortVersionString</key><string>%s</string>%s</dict></plist>\n' "$1" "$key_entry"
}

mkdir -p "$stage/apps" "$stage/release"
cp -a "$build/Tarnwick.app" "$stage/apps/Tarnwick.app"
cp -a "$build/Tarnwick.app" "$stage/release/Tarnwick.app"
openssl genpkey -algorithm ed25519 -out "$stage/key.pem" 2>/dev/null
helper="$stage/apps/Tarnwick.app/Contents/MacOS/tarnwick-update"
key=$("$helper" public-key --key "$stage/key.pem")
plist 0.1.0 "$key" > "$stage/apps/Tarnwick.app/Contents/Info.plist"
plist 0.2.0 "$key" > "$stage/release/Tarnwick.app/Contents/Info.plist"
# Random bytes do not compress, so the filler brings the archive itself to about 50 MB.
tar -C "$stage/release" -czf "$stage/release.tar.gz" Tarnwick.app
filler=$(( 50 * 1000 * 1000 - $(stat -c %s "$stage/release.tar.gz") ))
[ "$filler" -gt 0 ] && head -c "$filler" /dev/urandom > "$stage/release/Tarnwick.app/Contents/filler.bin"
tar -C "$stage/release" -czf "$stage/release.tar.gz" Tarnwick.app
rm -rf "$stage/release"
# The updater does not install as root, and takes a plain http feed only from a listener of
# its own user's: as root, the whole bench (its feed server with it) runs as nobody.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$stage"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi

exec_status=0
"${as_user[@]}" env HOME="$stage" "$build/bench/update/tarnwick_update_bench" "$stage/apps/Tarnwick.app" \
  "$stage/release.tar.gz" "$stage/key.pem" || exec_status=$?
exit $exec_status
