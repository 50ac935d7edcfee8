#!/bin/sh
# Every interface header in platform/ has its section in the macOS backend's design, so a
# new interface is designed for macOS before it is relied on.
#   macos_design_check.sh <source folder>
set -eu
root=$1
design="$root/platform/macos/README.md"
missing=0
for header in "$root"/platform/*.h; do
  name=$(basename "$header")
  if ! grep -qx "## $name" "$design"; then
    echo "platform/macos/README.md has no section \"## $name\"" >&2
    missing=1
  fi
done
exit $missing
