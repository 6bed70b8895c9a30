#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and run the demo.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
  libopus-dev
  libusbmuxd-dev libplist-dev
  libyuv-dev
  libavahi-compat-libdnssd-dev libavahi-client-dev avahi-daemon avahi-utils dbus dbus-daemon
  adb libudev-dev
  libfreetype-dev fonts-dejavu-core
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  ffmpeg python3-pil
  iproute2 util-linux procps
  # Zelvo Webcam: GTK 4, its end-to-end test (Xvfb, screenshot, OCR) and the package's checks
  libgtk-4-dev xvfb imagemagick tesseract-ocr tesseract-ocr-eng dpkg-dev lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
