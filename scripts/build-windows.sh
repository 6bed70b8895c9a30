#!/usr/bin/env bash
# Builds engine.dll and the Windows test programs into build-windows/ (or the folder given as $1,
# with extra CMake arguments after it): first the cross-built libraries (scripts/windows-deps.sh,
# reused from its cache when there), then the tree with cmake/mingw-w64.cmake.
# Test with: cd build-windows && xvfb-run -a ctest -L windows
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-windows}"
shift || true
bash "$root/scripts/windows-deps.sh"
bash "$root/scripts/build.sh" "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" "$@"
