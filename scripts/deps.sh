#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running Tarnwick need, and nothing when
# they are all present already. The run command needs only these; scripts/deps-test.sh adds
# what the tests, the benchmarks and the package check need.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries the program links
  libssl-dev nlohmann-json3-dev libplist-dev libarchive-dev
  # TLS for the update feed and download (GIO loads it as a module)
  glib-networking
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libgtk-layer-shell-dev
  # the helpers WebKit's sandbox starts for the page process
  bubblewrap xdg-dbus-proxy
  # GTK loads the window's and the tray's SVG pictures through this pixbuf loader, and the
  # build renders the application icon's PNGs with rsvg-convert
  librsvg2-common librsvg2-bin
  # the doctor names the GL renderer through EGL
  libegl-dev libgles-dev
  # the demo server bundled in place of the real one
  ruby ruby-rack ruby-webrick
  # a session bus and fonts, which a desktop has and a bare machine may not
  dbus dbus-bin dbus-daemon fonts-dejavu-core
)

exec "$(dirname "$0")/install-missing.sh" "${packages[@]}"
