#!/usr/bin/env bash
# Installs missing packages, builds, and runs every test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" "$build"
cd "$build"
ctest --output-on-failure "$@"
