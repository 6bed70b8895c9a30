#!/usr/bin/env bash
# Installs missing packages, configures and builds into build/ (or the folder given as $1,
# with extra CMake arguments after it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
ninja -C "$build"
