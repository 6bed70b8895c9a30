#!/usr/bin/env bash
# Builds the Debian package of Zelvo Webcam (the app, the engine, the PipeWire camera and the
# microphone) into out/, and checks it with lintian when lintian is there (errors fail).
#   scripts/package.sh [BUILD_DIR]      default: build-package/ (a Release build of its own)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-package}"
bash "$root/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
# Only what the package holds.
ninja -C "$build" desktop_app engine pipewire_camera microphone_host zelvoa zkernel package_changelog
mkdir -p "$root/out"
(cd "$build" && cpack -G DEB -B "$root/out" >/dev/null)
rm -rf "$root/out/_CPack_Packages"
deb="$(ls -t "$root"/out/zelvo-webcam_*.deb | head -n1)"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
  echo "lintian: no errors"
fi
