#!/bin/bash
# Runs the libFuzzer targets longer than the test suite does.
#
#   scripts/fuzz-long.sh [SECONDS [JOBS [TARGET...]]]
#
# SECONDS per target (600 by default), JOBS targets at a time (2), at low
# priority; every target of the build tree by default. Each run starts from
# the target's seed corpus in the repository; new inputs go to
# <build>/fuzz-long/<target>/corpus, a crash input to <build>/fuzz-long/<target>/
# (copy it into the seed corpus as a regression case once mended). A run may
# take 60 s per input before it counts as hung (the machine may be busy). Prints one
# line per target: its duration, executions and result.
set -u
cd "$(dirname "$0")/.."
build=${TILLPOST_BUILD_DIR:-build}
seconds=${1:-600}
jobs=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
only="$*"
out="$build/fuzz-long"
mkdir -p "$out"

# target name -> seed corpus, from the tests that ctest knows
mapfile -t lines < <(cd "$build" && ctest -N -V -L fuzz 2>/dev/null |
  sed -n 's/.*"-DFUZZER=\([^"]*\)".*"-DCORPUS=\([^"]*\)".*/\1 \2/p')
if [ ${#lines[@]} -eq 0 ]; then
  echo "no fuzz targets in $build (clang++ missing, or not configured?)" >&2
  exit 1
fi

run_one() {
  local fuzzer=$1 corpus=$2 name dir log rc start end
  name=$(basename "$fuzzer" -fuzzer)
  dir="$out/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  log="$dir/run.log"
  start=$(date +%s)
  nice -n 15 "$fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$corpus" >"$log" 2>&1
  rc=$?
  end=$(date +%s)
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "$name: $((end - start)) s, ${execs:-?} runs, clean"
  else
    echo "$name: $((end - start)) s, ${execs:-?} runs, FAILED ($rc): $(ls "$dir" | grep -E '^(crash|leak|timeout|oom)-' | tr '\n' ' ')"
  fi
  return $rc
}

failed=0
running=0
for line in "${lines[@]}"; do
  set -- $line
  fuzzer=$1 corpus=$2
  if [ -n "$only" ] && ! grep -qw -- "$(basename "$fuzzer" -fuzzer)" <<<"$only"; then continue; fi
  run_one "$fuzzer" "$corpus" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
