#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Kelvara Desktop need.
# Idempotent and quick when everything is present; works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev libqt6sql6-sqlite qcoro-qt6-dev libgl-dev
  qt6-base-private-dev
  nlohmann-json3-dev libssl-dev openssl zlib1g-dev
  libnl-3-dev libnl-route-3-dev
  libgtest-dev libgmock-dev
  qtkeychain-qt6-dev
  xvfb xauth iproute2 openbox x11-utils
  pkexec
  nodejs python3-botocore
  xdotool imagemagick
  python3-pyatspi at-spi2-core
  python3-scapy
  poppler-utils
  lintian desktop-file-utils
  gnome-keyring libsecret-1-0 dbus-daemon dbus-bin
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

# A Node.js build that bundles npm conflicts with Debian's npm package: ask for it only when the
# command is missing.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The cloud tests' emulators (tools/emulators), exactly as locked; again only when the lock changed.
emulators="$(cd "$(dirname "$0")/.." && pwd)/tools/emulators"
if [[ ! -f "$emulators/node_modules/.package-lock.json" ||
      "$emulators/package-lock.json" -nt "$emulators/node_modules/.package-lock.json" ]]; then
  echo "Installing the emulators in $emulators"
  (cd "$emulators" && npm ci --no-audit --no-fund --loglevel=error)
fi
