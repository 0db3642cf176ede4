#!/usr/bin/env bash
# scripts/run.sh beside a desk that holds the single-instance lock of the
# installation it would run on: it says so on the terminal, names the lock and its holder, exits 3
# and starts nothing.
#   scripts/tests/run-sh-second-desk-test.sh [work folder]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work/demo/UserData/Flags"
work="$(realpath "$work")"
lock="$work/demo/UserData/Flags/ZarvexCashier.lock"

# The other desk: a process holding the lock as the workstation does (flock).
# Its output goes nowhere: the test's own must end with the test.
flock -x "$lock" sleep 300 > /dev/null 2>&1 < /dev/null &
holder=$!
trap 'pkill -P "$holder" 2>/dev/null; kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null' EXIT
for _ in $(seq 1 300); do
  grep -q " $holder .*:$(stat -c %i "$lock" 2>/dev/null) " /proc/locks 2>/dev/null && break
  sleep 0.1
done

failures=0
check() { if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; failures=$((failures + 1)); fi; }

# The build folder does not exist: a run.sh that went on would build there.
# Another session's runtime folder: the lock is the installation's.
mkdir -p "$work/run"
out=$(XDG_RUNTIME_DIR="$work/run" TILLPOST_DEMO_DIR="$work/demo" TILLPOST_BUILD_DIR="$work/build" timeout 60 \
  bash "$root/scripts/run.sh" 2>&1)
rc=$?
check "exit status 3" "$([ "$rc" = 3 ]; echo $?)" "exit $rc: $out"
check "names the lock" "$(grep -qF "$lock" <<<"$out"; echo $?)" "output: $out"
check "names the holder" "$(grep -q "process $holder " <<<"$out"; echo $?)" "output: $out"
check "starts nothing" "$([ ! -e "$work/build" ]; echo $?)" "$work/build was made"

[ "$failures" = 0 ] && { rm -rf "$work"; echo "run.sh second desk: all checks passed"; exit 0; }
exit 1
