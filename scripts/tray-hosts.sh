#!/usr/bin/env bash
# Installs the desktop shells the tray tests run the program under: GNOME Shell with Debian's
# AppIndicator extension, and KDE Plasma with KWin. They are large (about 40 s and 160 s to
# install on a fresh machine), so they are kept out of deps.sh; tests/e2e/tray_hosts_test.rb
# reports itself skipped where they are missing. Installs nothing when all are present.
set -euo pipefail

packages=(
  gnome-shell gnome-shell-extension-appindicator dconf-cli
  plasma-desktop plasma-workspace plasma-workspace-wayland kwin-wayland kwin-x11 kde-spectacle
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
