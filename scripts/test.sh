#!/usr/bin/env bash
# Installs missing packages, builds, and runs every test suite. Most suites wait on processes,
# daemons and sockets more than they compute, so several run at once ($ZELVO_TEST_JOBS, 3 by
# default); the ones that time real-time audio run alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" "$build"
cd "$build"
ctest --output-on-failure -j "${ZELVO_TEST_JOBS:-3}" "$@"
