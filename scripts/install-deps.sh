#!/usr/bin/env bash
# Installs every Debian package Lumaret Web needs to build, run and test.
# Only packages that are missing are installed; safe to run again.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # libraries the program links
  nlohmann-json3-dev zlib1g-dev libminizip-dev libssl-dev libcurl4-openssl-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libsecret-1-dev libgdk-pixbuf-2.0-dev
  # the spell checker's dictionaries (WebKit's enchant reads hunspell's)
  hunspell-vi hunspell-en-us
  # the system's trusted certificates, without which libcurl trusts no server
  ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 python3 python3-dbusmock python3-gi
  imagemagick unzip zip at-spi2-core x11-utils xdotool openssl iproute2
  # the Debian package: dependencies from dpkg-shlibdeps (which CPack finds
  # through file), the desktop entry and AppStream validators, and Debian's
  # package checker
  dpkg-dev file desktop-file-utils appstream lintian
)
# The JavaScript linter (tests/lint) runs on Node.js and comes through npm;
# Debian's packages, unless a node or npm of another origin is on PATH.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
