#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Tarnwick need, and
# nothing when they are all present already. Used by both README commands and by CI.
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
  # GTK loads the window's and the tray's SVG pictures through this pixbuf loader
  librsvg2-common
  # the doctor names the GL renderer through EGL
  libegl-dev libgles-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the demo server bundled in place of the real one
  ruby ruby-rack ruby-webrick
  # a display and a session bus for the desktop tests, and fonts so pages render text
  xvfb xauth dbus dbus-bin dbus-daemon fonts-dejavu-core
  # process tools the tests use
  procps coreutils xdotool
  # bench/launcher counts the threads of the bundle check with it
  strace
  # a real systemd user manager with its own session bus for the background service's tests,
  # and the desktop's file chooser portal with its GTK backend for the panels' tests
  systemd dbus-user-session xdg-desktop-portal xdg-desktop-portal-gtk
  # the window's text read from outside, as a screen reader reads it (Debian's python3)
  python3 python3-gi gir1.2-atspi-2.0 at-spi2-core
  # the shells the command shim is run under, and a Wayland compositor for the desktop tests
  dash bash weston
  # building the Debian package and checking it, and a fresh Debian root to install it in
  dpkg-dev binutils librsvg2-bin lintian desktop-file-utils appstream debootstrap
  gpgv debian-archive-keyring
  # hardening-check, which the package test runs on the installed binaries
  devscripts
  # the updater's tests and benchmark: keys, archives, dropping root
  openssl tar gzip util-linux
  # the fuzz targets: Debian's clang with libFuzzer and the sanitizer runtimes
  clang-15 libfuzzer-15-dev
  # the core built a second time against libc++, the C++ library of the macOS build, and
  # GoogleTest (its sources come with googletest, above) built for it
  libc++-15-dev libc++abi-15-dev
  # locale sources, so the build can generate the comma-decimal locale some tests run under
  locales
)

exec "$(dirname "$0")/install-missing.sh" "${packages[@]}"
