#!/usr/bin/env bash
# Installs the Debian packages the agent builds and tests with. Safe to run again:
# packages already present are skipped without touching the network.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libopenh264-dev libwebp-dev libaom-dev librav1e-dev libyuv-dev libpng-dev
  libbrotli-dev brotli
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libnice-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev libxss-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libavcodec-dev
  xvfb x11-xserver-utils xauth
  xserver-xorg-core xserver-xorg-video-dummy
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  source "$(dirname "$0")/apt.sh"
  apt_install "${missing[@]}"
fi
