#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests, then the
# desk's scripted days one at a time on virtual screens (ctest label "desk").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${TILLPOST_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja ${TILLPOST_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 -LE desk
ctest --output-on-failure --timeout 600 -L desk
