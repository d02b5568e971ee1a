#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks its control data and the
# files every installation needs. Usage: scripts/check-package.sh [build folder]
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
expect_field Maintainer '^Marrowind AI$'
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

if [[ $failures -ne 0 ]]; then
  exit 1
fi
echo "$(basename "$package"): control data and contents as expected"
