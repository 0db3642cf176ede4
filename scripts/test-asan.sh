#!/usr/bin/env bash
# The whole suite, desk days included, in the sanitized build
# (AddressSanitizer with its leak check, UndefinedBehaviorSanitizer) in a
# build folder of its own, build-asan/ unless TILLPOST_BUILD_DIR names another.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TILLPOST_BUILD_DIR="${TILLPOST_BUILD_DIR:-$root/build-asan}"
export TILLPOST_CMAKE_ARGS="${TILLPOST_CMAKE_ARGS:-} -DTILLPOST_SANITIZE=ON"
exec bash "$root/scripts/test.sh"
