#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks its control data and the
# files every installation needs, and runs lintian on it and desktop-file-validate on its desktop
# entry: any error of either fails the check.
# Usage: scripts/check-package.sh [build folder]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
package=$(find "$work" -maxdepth 1 -name 'kelvara-desktop_*.deb' | head -n 1)
[[ -n "$package" ]] || { echo "no package was built" >&2; exit 1; }

failures=0
expect_field() {
  local actual
  actual=$(dpkg-deb -f "$package" "$1")
  if [[ ! "$actual" =~ $2 ]]; then
    echo "control field $1 is '$actual', expected to match '$2'" >&2
    failures=$((failures + 1))
  fi
}
expect_field Package '^kelvara-desktop$'
expect_field Version '^[0-9]+\.[0-9]+\.[0-9]+\+[0-9]+$'
expect_field Architecture "^$(dpkg --print-architecture)$"
expect_field Maintainer '^[^<>]+ <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$'
for dependency in libqt6core6 libqt6widgets6 libqt6network6 libqt6sql6-sqlite libqcoro6core0 libqcoro6network0 \
                  libssl3 libnl-route-3-200 libqt6keychain1 pkexec dpkg; do
  expect_field Depends "(^|, )$dependency( |,|$)"
done

contents=$(dpkg-deb -c "$package" | awk '{print $6}')
expect_file() {
  if ! grep -qx "$1" <<<"$contents"; then
    echo "the package lacks $1" >&2
    failures=$((failures + 1))
  fi
}
expect_file ./opt/kelvara-desktop/vehicle_tls/kelvara_vehicle_tls
expect_file ./usr/share/applications/kelvara-desktop.desktop
expect_file ./usr/share/icons/hicolor/scalable/apps/kelvara-desktop.svg
expect_file ./usr/share/doc/kelvara-desktop/copyright
expect_file ./usr/share/doc/kelvara-desktop/changelog.gz
expect_file ./usr/share/lintian/overrides/kelvara-desktop
root=$(cd "$(dirname "$0")/.." && pwd)
for asset in $(cd "$root" && find assets -type f | sort); do
  expect_file "./opt/kelvara-desktop/data/$asset"
done
for policy in "$root"/assets/polkit/*.policy; do
  if [[ -e "$policy" ]]; then
    expect_file "./usr/share/polkit-1/actions/$(basename "$policy")"
  fi
done
if [[ -x "$build/bin/kelvara_desktop" ]]; then
  expect_file ./opt/kelvara-desktop/kelvara_desktop
fi
if [[ -e "$build/bin/data/libkelvara_app.so" ]]; then
  expect_file ./opt/kelvara-desktop/data/libkelvara_app.so
fi

if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ! lintian --fail-on error "$package" >"$work/lintian.log" 2>&1; then
  echo "lintian found errors in $(basename "$package"):" >&2
  grep -v '^running with root privileges' "$work/lintian.log" >&2 || true
  failures=$((failures + 1))
fi

if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is not installed (scripts/install-deps.sh installs desktop-file-utils)" >&2
  exit 1
fi
# The entry as the package ships it, not the source file.
mkdir "$work/contents"
dpkg-deb -x "$package" "$work/contents"
if ! desktop-file-validate "$work/contents/usr/share/applications/kelvara-desktop.desktop" >"$work/desktop.log" 2>&1; then
  echo "desktop-file-validate found errors in the desktop entry:" >&2
  cat "$work/desktop.log" >&2
  failures=$((failures + 1))
fi

if [[ $failures -ne 0 ]]; then
  exit 1
fi
echo "$(basename "$package"): control data, contents, lintian and desktop entry as expected"
