#!/usr/bin/env bash
# Installs what the tests, the benchmarks and the package check add to scripts/deps.sh (run
# that first), and nothing when it is all present. Used by the test, bench and package
# commands and by CI; the run command does without it.
set -euo pipefail

packages=(
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # a display for the desktop tests
  xvfb xauth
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
  dpkg-dev binutils lintian desktop-file-utils appstream debootstrap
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
