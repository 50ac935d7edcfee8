#!/usr/bin/env bash
# Builds the Debian package tarnwick_<version>_<arch>.deb and checks it with Debian's own
# tools (lintian, desktop-file-validate, appstreamcli).
#
#   scripts/package.sh [BUILD_FOLDER]
#
# BUILD_FOLDER defaults to build-package in the source tree. A folder that holds no build yet is configured
# for packaging (an optimised build without tests, benchmarks or update key); an existing
# build is used as it is, provided its bundle carries no update key, since the package
# manager updates the installed copy. The package is written into the build folder and its
# path printed last.
set -euo pipefail
# A folder named on the command line is taken from where the command was given.
build=${1:-}
case $build in
  "") ;;
  /*) ;;
  *) build=$PWD/$build ;;
esac
cd "$(dirname "$0")/.."
source=$PWD
scripts/deps.sh
scripts/deps-test.sh

build=${build:-$source/build-package}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_SANITIZE=OFF -DTARNWICK_VERIFY_BUNDLE=ON \
    -DTARNWICK_UPDATE_PUBLIC_KEY=
fi
if grep -q '^TARNWICK_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "package: $build is built with the sanitizers, which no user's machine should run" >&2
  exit 1
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target Tarnwick tarnwick_gtk
build=$(cd "$build" && pwd)

app="$build/Tarnwick.app"
plist="$app/Contents/Info.plist"
if grep -q TarnwickUpdatePublicKey "$plist"; then
  echo "package: $app carries an update key; build the package from a build without one" >&2
  exit 1
fi
version=$(sed -n '/<key>CFBundleShortVersionString<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$plist")
identifier=$(sed -n '/<key>CFBundleIdentifier<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$plist")
if [ "$identifier" != org.tarnwick.Tarnwick ]; then
  echo "package: the desktop files are named for org.tarnwick.Tarnwick, the bundle is $identifier" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
# The last commit's time stamps the changelog and the release, so a rebuild of the same
# tree gives the same files.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)}

work="$build/package"
root="$work/root"
rm -rf "$work"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/tarnwick" "$work/shlibdeps/debian"

# The bundle, with modes made plain (what a user may read, and the executables) and the
# shell's own binaries stripped. Files under Contents/Resources are copied byte for byte:
# their digests are compiled into the executable.
bundle="$root/usr/lib/tarnwick/Tarnwick.app"
cp -R --no-preserve=ownership "$app" "$bundle"
find "$bundle" -type d -exec chmod 0755 {} +
find "$bundle" -type f -perm /111 -exec chmod 0755 {} +
find "$bundle" -type f ! -perm /111 -exec chmod 0644 {} +

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; }
elves=()
while IFS= read -r -d '' file; do
  is_elf "$file" && elves+=("$file")
done < <(find "$bundle" -type f -print0 | sort -z)
for file in "${elves[@]}"; do
  case $file in
    "$bundle/Contents/Resources/"*) ;;
    *.so | *.so.*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
    *) strip --remove-section=.comment --remove-section=.note "$file" ;;
  esac
done

install -m 0755 packaging/tarnwick "$root/usr/bin/tarnwick"
mkdir -p "$root/usr/share/man/man1"
gzip -9n <packaging/tarnwick.1 >"$root/usr/share/man/man1/tarnwick.1.gz"
chmod 0644 "$root/usr/share/man/man1/tarnwick.1.gz"
if [ -x "$bundle/Contents/MacOS/tarnwick-doctor" ]; then
  ln -s ../lib/tarnwick/Tarnwick.app/Contents/MacOS/tarnwick-doctor "$root/usr/bin/tarnwick-doctor"
  gzip -9n <packaging/tarnwick-doctor.1 >"$root/usr/share/man/man1/tarnwick-doctor.1.gz"
  chmod 0644 "$root/usr/share/man/man1/tarnwick-doctor.1.gz"
fi

install -D -m 0644 packaging/org.tarnwick.Tarnwick.desktop \
  "$root/usr/share/applications/org.tarnwick.Tarnwick.desktop"
icons="$root/usr/share/icons/hicolor"
install -D -m 0644 packaging/org.tarnwick.Tarnwick.svg "$icons/scalable/apps/org.tarnwick.Tarnwick.svg"
for size in 48 128 256; do
  mkdir -p "$icons/${size}x$size/apps"
  rsvg-convert -w "$size" -h "$size" packaging/org.tarnwick.Tarnwick.svg \
    -o "$icons/${size}x$size/apps/org.tarnwick.Tarnwick.png"
  chmod 0644 "$icons/${size}x$size/apps/org.tarnwick.Tarnwick.png"
done

# The tray item's symbolic pictures, for hosts that look them up in the system's theme.
for name in org.tarnwick.Tarnwick-symbolic org.tarnwick.Tarnwick-attention-symbolic; do
  install -D -m 0644 "bundle/icons/$name.svg" "$icons/symbolic/apps/$name.svg"
done

release_date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)
mkdir -p "$root/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$release_date/" \
  packaging/org.tarnwick.Tarnwick.metainfo.xml.in >"$root/usr/share/metainfo/org.tarnwick.Tarnwick.metainfo.xml"
chmod 0644 "$root/usr/share/metainfo/org.tarnwick.Tarnwick.metainfo.xml"

doc="$root/usr/share/doc/tarnwick"
install -D -m 0644 packaging/copyright "$doc/copyright"
maintainer=$(sed -n 's/^Maintainer: //p' packaging/control.in)
{
  printf 'tarnwick (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Packaged from the Tarnwick source tree.\n\n'
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Every ELF file of the bundle counts, the module in Contents/Frameworks above all, which
# desktop mode loads at run time and so no linker records as needed. dpkg-shlibdeps wants a
# source package around it; a minimal control file is enough.
printf 'Source: tarnwick\n\nPackage: tarnwick\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
scanned=()
for file in "${elves[@]}"; do scanned+=("-e$file"); done
libraries=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "${scanned[@]}" 2>"$work/shlibdeps.log" \
  | sed -n 's/^shlibs:Depends=//p')
if [ -z "$libraries" ]; then
  echo "package: dpkg-shlibdeps found no libraries:" >&2
  cat "$work/shlibdeps.log" >&2
  exit 1
fi
# The pictures are SVG, which GTK loads through librsvg's pixbuf loader: not a library the
# executables link, so dpkg-shlibdeps cannot see it.
depends="$libraries, librsvg2-common, ruby, ruby-rack, ruby-webrick"

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$build/tarnwick_${version}_$arch.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

desktop-file-validate "$root/usr/share/applications/org.tarnwick.Tarnwick.desktop"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/org.tarnwick.Tarnwick.metainfo.xml" >"$work/appstream.log" 2>&1 || {
  cat "$work/appstream.log" >&2
  exit 1
}
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || {
  echo "package: lintian found errors in $deb:" >&2
  cat "$work/lintian.log" >&2
  exit 1
}
echo "$deb"
