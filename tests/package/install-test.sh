#!/usr/bin/env bash
# Packs the build given as $1 into a Debian package, unpacks it into a temporary root as
# dpkg would install it, and checks what a distribution checks: the files in their places,
# the desktop entry and the AppStream metainfo valid, dependencies read off the libraries,
# and the installed program answering --version without a display or a MIDI system.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null ||
  fail "cpack did not build the package"
deb=$(ls "$work"/package/tarvello_*_*.deb 2>/dev/null) || fail "no tarvello_<version>_<arch>.deb"
[[ $(basename "$deb") =~ ^tarvello_[0-9]+\.[0-9]+\.[0-9]+_$(dpkg --print-architecture)\.deb$ ]] ||
  fail "unexpected file name $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"

id=example.tarvello.Tarvello
for file in usr/bin/tarvello "usr/share/applications/$id.desktop" \
  "usr/share/icons/hicolor/scalable/apps/$id.svg" "usr/share/metainfo/$id.metainfo.xml"; do
  [ -e "$work/root/$file" ] || fail "$file is not in the package"
done
desktop-file-validate "$work/root/usr/share/applications/$id.desktop" ||
  fail "the desktop entry is not valid"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/as.txt" ||
  { cat "$work/as.txt"; fail "the metainfo is not valid"; }
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 librtmidi6 libjack; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM JACK_NO_START_SERVER=1 \
  "$work/root/usr/bin/tarvello" --version) || fail "the installed program's --version failed"
[[ $version =~ ^Tarvello\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version said: $version"
echo "$(basename "$deb"): $version; Depends: $depends"
