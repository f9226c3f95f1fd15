#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  clang-16 libclang-rt-16-dev
  libgtk-4-dev libwebkitgtk-6.0-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libsimdjson-dev libicu-dev libsodium-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign
  nginx-core libnginx-mod-http-brotli-filter
  xvfb xauth dbus dbus-x11 dunst hunspell-en-us xdg-utils libglib2.0-bin desktop-file-utils xdotool curl imagemagick
  openbox wmctrl
  iproute2
  sway wtype grim
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  libx11-dev
  fonts-dejavu-core
  dpkg-dev file desktop-file-utils appstream lintian x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
