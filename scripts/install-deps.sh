#!/usr/bin/env bash
# Installs every Debian package that the build, the application and the tests need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # build
  cmake ninja-build pkg-config g++ clang-16 libclang-rt-16-dev ccache mold
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasio-dev nlohmann-json3-dev libsimdjson-dev libicu-dev libbrotli-dev libssl-dev libcups2-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev
  libqpdf-dev libharfbuzz-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  # running under a virtual display
  xvfb xauth dbus dbus-x11 fonts-dejavu-core
  # tests: windows, pages, PDFs, printing, databases, updates
  xdotool desktop-file-utils poppler-utils imagemagick x11-utils
  mariadb-server mariadb-client cups cups-client cups-bsd cups-filters socat
  minisign python3 procps psmisc util-linux iproute2
  # benchmarks: the reference SHA-256 tool
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
