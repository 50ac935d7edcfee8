#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root and uses it there as a new user
# would: the command from PATH, the bundle's own check, the desktop program showing the
# server page under Xvfb and in a headless Weston session; then checks that nothing of the installed bundle changed and
# that purging the package leaves none of its files.
#
#   tests/package/install_test.sh BUILD_FOLDER
#
# Needs root (debootstrap, chroot, mounts) and a Debian mirror; exits 77 (skipped) without
# root. Builds the package from BUILD_FOLDER with scripts/package.sh and works in
# BUILD_FOLDER/package-test, which it empties first and removes at the end, unmounting
# whatever it mounted on any exit. TARNWICK_DEBIAN_MIRROR overrides the mirror.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install_test: needs root for debootstrap and chroot; skipped" >&2
  exit 77
fi
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd -P)
mirror=${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work="$build/package-test"
root="$work/root"
user=tester
step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}

# Everything mounted under the root, deepest first.
mounts_under_root() {
  findmnt -rn -o TARGET | awk -v root="$root" 'index($0, root "/") == 1' | sort -r
}
# Processes running inside the root: only ones this test started can be there.
pids_in_root() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$(readlink "$dir/root" 2>/dev/null)" = "$root" ] && echo "${dir#/proc/}"
  done
  return 0
}
# Ends what runs in the root, unmounts what is mounted there and removes the work folder.
# Never removes the root while anything is still mounted in it: that would reach the host's
# /dev (--one-file-system guards the same way).
teardown() {
  local pid target
  for pid in $(pids_in_root); do kill -KILL "$pid" 2>/dev/null || true; done
  for target in $(mounts_under_root); do
    umount "$target" 2>/dev/null || umount -l "$target" || true
  done
  if [ -n "$(mounts_under_root)" ]; then
    echo "install_test: left $work, something is still mounted there" >&2
    return 1
  fi
  rm -rf --one-file-system "$work"
}
cleanup() {
  local status=$?
  teardown || status=1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
as_user() {
  chroot --userspec="$user:$user" "$root" /usr/bin/env -i HOME="/home/$user" USER="$user" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}

step "package"
deb=$("$source/scripts/package.sh" "$build" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
echo "$deb"

step "fresh Debian 12 root"
# A run that was killed outright (a test timeout) could not clean up after itself.
teardown || fail "could not clear what an earlier run left in $work"
mkdir -p "$work"
# With the keyring named, debootstrap refuses a release whose signature it cannot check.
debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
  bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  fail "debootstrap"
}
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
security=${mirror%/debian}/debian-security
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
# No service is started inside the root, as on any image being prepared.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
in_root apt-get update -q >"$work/apt-update.log" 2>&1 || {
  cat "$work/apt-update.log" >&2
  fail "apt-get update"
}
in_root useradd --create-home --shell /bin/sh "$user"

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "./tmp/$(basename "$deb")" >"$work/apt-install.log" 2>&1 || {
  tail -n 40 "$work/apt-install.log" >&2
  fail "the package did not install with what it depends on"
}
in_root dpkg-query -W -f='${Status}\n' tarnwick | grep -qx 'install ok installed' || fail "tarnwick is not installed"
in_root dpkg -L tarnwick | sort >"$work/files.txt"
bundle=/usr/lib/tarnwick/Tarnwick.app
# What the installed bundle is now, to compare after every run.
bundle_state() {
  (cd "$root$bundle" && find . -printf '%p %y %m %s %T@ %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
bundle_state >"$work/bundle-before.txt"

step "hardening of the installed binaries"
# Every program and library of the bundle's own, as Debian's hardening-check judges them:
# it fails on any protection missing (stack protector, fortified functions, read-only
# relocations, immediate binding, PIE). Three verdicts are no missing protection and are
# allowed where they are true:
# - control flow integrity, where this release's hardening=+all has no such feature
#   ("branch"), so no Debian package of the release has it either;
# - the memory extension has no function with a buffer on its stack, so the stack
#   protector (-fstack-protector-strong) had nothing to guard;
# - the sender extension calls memcpy and memmove only where the compiler cannot know the
#   destination's size, which is where fortification has nothing to check.
common=()
DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --query-features hardening | grep -qx 'Feature: branch' \
  || common+=(--nocfprotection)
hardened=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  hardened=$((hardened + 1))
  options=("${common[@]}")
  case ${file##*/} in
    libtarnwick-memory.so) options+=(--nostackprotector) ;;
    libtarnwick-sender.so) options+=(--nofortify) ;;
  esac
  hardening-check "${options[@]}" "$file" || fail "hardening-check finds a protection missing in ${file#"$root"}"
done < <(find "$root$bundle/Contents/MacOS" "$root$bundle/Contents/Frameworks" -type f -print0 | sort -z)
[ "$hardened" -gt 0 ] || fail "no binaries under Contents/MacOS and Contents/Frameworks"

step "tarnwick from PATH, as $user"
expected_version=$(cat "$root$bundle/Contents/Resources/app/VERSION")
[ "$(as_user sh -c 'command -v tarnwick')" = /usr/bin/tarnwick ] || fail "PATH does not find /usr/bin/tarnwick"
version=$(as_user tarnwick version) || fail "tarnwick version exited with $?"
[ "$version" = "$expected_version" ] || fail "tarnwick version printed '$version', expected '$expected_version'"
usage=$(as_user tarnwick 2>&1) || true
case $usage in *"Usage: tarnwick"*) ;; *) fail "tarnwick without arguments printed: $usage" ;; esac

step "the installed bundle's own check"
# The installed copy passed the check above; a copy with one file changed must not, which
# shows the check is compiled in rather than turned off.
as_user cp -R "$bundle" "/home/$user/Damaged.app"
echo "# changed" >>"$root/home/$user/Damaged.app/Contents/Resources/app/VERSION"
set +e
damaged=$(as_user env TARNWICK_CLI=1 "/home/$user/Damaged.app/Contents/MacOS/Tarnwick" version 2>&1)
damaged_status=$?
set -e
[ $damaged_status -eq 78 ] || fail "a changed copy of the bundle gave status $damaged_status: $damaged"
case $damaged in *"modified file: app/VERSION"*) ;; *) fail "a changed copy said: $damaged" ;; esac
rm -rf "$root/home/$user/Damaged.app"
if [ -x "$root/usr/bin/tarnwick-doctor" ]; then
  as_user tarnwick-doctor --help | grep -q '^Usage: tarnwick-doctor' || fail "tarnwick-doctor --help printed no usage on standard output"
  [ "$(as_user tarnwick-doctor --version)" = "tarnwick-doctor $(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$root$bundle/Contents/Info.plist")" ] \
    || fail "tarnwick-doctor --version did not print the bundle's version"
  doctor=$(as_user tarnwick-doctor --json 2>&1) || true
  echo "$doctor"
  echo "$doctor" | ruby -rjson -e 'exit(JSON.parse($stdin.read).dig("bundle", "ok") == true ? 0 : 1)' \
    || fail "tarnwick-doctor does not find the installed bundle sound"
fi

step "the desktop program on X and on Wayland, as $user"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  xvfb weston dbus-daemon >>"$work/apt-install.log" 2>&1 || fail "installing Xvfb and Weston for the desktop runs"
install -m 0755 "$source/tests/gtk/with_display.sh" "$root/tmp/with_display.sh"
install -m 0755 "$source/tests/gtk/with_wayland.sh" "$root/tmp/with_wayland.sh"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/org.tarnwick.Tarnwick.desktop")
case $exec_line in *%*) fail "the desktop entry's Exec has a field code: $exec_line" ;; esac
# The script's result is the page's own facts; the snapshot shows what a user sees.
facts='return JSON.stringify({title: document.title, origin: location.origin, token: location.hash.startsWith("#token="), desktop: !!window.tarnwickDesktop})'

# Runs the desktop entry's command in the session `runner` gives it until the server page
# has answered the script and been pictured, then quits it in order.
show_server_page() {
  local session=$1 runner=$2 port out shot desktop_pid deadline line expected pid
  port=$(ruby -rsocket -e 'puts TCPServer.open("127.0.0.1", 0) { |s| s.addr[1] }')
  out="/home/$user/desktop-$session.out"
  shot="/home/$user/shot-$session.png"
  as_user env TARNWICK_PORT="$port" TARNWICK_SNAPSHOT="$shot" TARNWICK_EVAL_JS="$facts" \
    "$runner" $exec_line >"$root$out" 2>&1 &
  desktop_pid=$!
  deadline=$((SECONDS + 120))
  until grep -q '^eval: ' "$root$out" && [ -s "$root$shot" ]; do
    kill -0 "$desktop_pid" 2>/dev/null || { cat "$root$out" >&2; fail "the desktop program ended early on $session"; }
    [ $SECONDS -lt $deadline ] || { cat "$root$out" >&2; fail "no server page on $session within 120 s"; }
    sleep 0.2
  done
  line=$(grep -m 1 '^eval: ' "$root$out")
  echo "$session: $line"
  expected="eval: {\"title\":\"Tarnwick\",\"origin\":\"http://127.0.0.1:$port\",\"token\":true,\"desktop\":true}"
  [ "$line" = "$expected" ] || fail "the page on $session said $line"
  cp "$root$shot" "$build/package-test-$session.png"
  # An orderly quit, which also stops the server child.
  for pid in $(pids_in_root); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Tarnwick ] && kill -TERM "$pid"
  done
  wait "$desktop_pid" || fail "the desktop program did not end in order on $session: $?"
}
show_server_page x11 /tmp/with_display.sh
show_server_page wayland /tmp/with_wayland.sh

step "nothing under /usr/lib/tarnwick changed"
bundle_state >"$work/bundle-after.txt"
diff "$work/bundle-before.txt" "$work/bundle-after.txt" || fail "the installed bundle changed while it ran"
in_root dpkg --verify tarnwick || fail "dpkg --verify"

step "apt-get purge"
[ -d "$root/home/$user/.local/share/Tarnwick" ] || fail "no data folder to keep"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tarnwick >"$work/apt-purge.log" 2>&1 || {
  cat "$work/apt-purge.log" >&2
  fail "apt-get purge"
}
left=()
while IFS= read -r path; do
  [ -e "$root$path" ] || [ -L "$root$path" ] || continue
  # Shared folders such as /usr/share/icons stay; a folder of the package's own does not.
  [ -d "$root$path" ] && [ ! -L "$root$path" ] && case $path in /usr/lib/tarnwick* | /usr/share/doc/tarnwick*) ;; *) continue ;; esac
  left+=("$path")
done <"$work/files.txt"
[ ${#left[@]} -eq 0 ] || fail "purge left: ${left[*]}"
[ -d "$root/home/$user/.local/share/Tarnwick" ] || fail "purge removed the user's data"

step "passed"
