#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests, then the
# desk's scripted days on virtual screens, several at once (ctest label
# "desk"; TILLPOST_DESK_JOBS of them side by side, by default half as many as
# the machine has cores, at least 2: a desk mostly waits for its windows).
# A build folder made here leaves the benchmarks out (no test runs them);
# -DTILLPOST_BENCHMARKS=ON in TILLPOST_CMAKE_ARGS builds them too.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${TILLPOST_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
desk_jobs="${TILLPOST_DESK_JOBS:-$((jobs > 4 ? jobs / 2 : 2))}"
configure=()
[ -f "$build/CMakeCache.txt" ] || configure+=(-DTILLPOST_BENCHMARKS=OFF)
# Each step's wall time goes to the log, for CI's figures.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}
step configure cmake -S . -B "$build" -G Ninja "${configure[@]}" ${TILLPOST_CMAKE_ARGS:-}
step build cmake --build "$build" -j "$jobs"
cd "$build"
step tests ctest --output-on-failure -j "$jobs" --timeout 600 -LE desk
step "desk days" ctest --output-on-failure -j "$desk_jobs" --timeout 600 -L desk
