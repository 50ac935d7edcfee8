#!/usr/bin/env bash
# Installs the desktop shells the tray tests run the program under: GNOME Shell with Debian's
# AppIndicator extension, KDE Plasma with KWin, and Xfce's panel with its window manager. They are large (about 40 s and 160 s to
# install on a fresh machine), so they are kept out of deps.sh; tests/e2e/tray_hosts_test.rb
# reports itself skipped where they are missing. Installs nothing when all are present.
set -euo pipefail

packages=(
  gnome-shell gnome-shell-extension-appindicator dconf-cli
  plasma-desktop plasma-workspace plasma-workspace-wayland kwin-wayland kwin-x11 kde-spectacle
  # KWin's fake input protocol, which the tests' real clicks on Plasma's panel go through
  plasma-wayland-protocols
  xfce4-panel xfwm4 xfconf
)

exec "$(dirname "$0")/install-missing.sh" "${packages[@]}"
