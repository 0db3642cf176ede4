#!/bin/bash
# scripts/fault-series.sh picks its runs by the test names of the suite: with
# a seed (argument or environment) each plug-in runs once, with that seed;
# without one "all" runs each with both of the suite's seeds. The suite's own
# list of the instances a filter selects stands in for the runs.
#   fault-series-test.sh SCRIPT UI_CORE_TESTS WORK_DIR
set -euo pipefail
script=$1 tests=$2 work=$3
rm -rf "$work"
mkdir -p "$work/bin" "$work/build/cashier/ui"
# The build step has nothing to do here.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
# The suite lists what it would run, with the seed it would be given.
cat >"$work/build/cashier/ui/ui_core_tests" <<EOS
#!/bin/sh
echo "seed=\${TILLPOST_FAULT_SEED:-} payments=\${TILLPOST_FAULT_PAYMENTS:-}"
exec "$tests" --gtest_list_tests "\$@"
EOS
chmod +x "$work/bin/cmake" "$work/build/cashier/ui/ui_core_tests"
fail=0
# runs VAR=VALUE... -- ARGS...: the plug-in instances the script selects, sorted.
runs() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env -u TILLPOST_FAULT_SEED PATH="$work/bin:$PATH" TILLPOST_BUILD_DIR="$work/build" "${vars[@]}" sh "$script" "$@" |
    awk '/^  /{print $1}' | sed 's|.*/||' | sort
}
# first VAR=VALUE... -- ARGS...: the seed and the payments the run is given.
first() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env -u TILLPOST_FAULT_SEED PATH="$work/bin:$PATH" TILLPOST_BUILD_DIR="$work/build" "${vars[@]}" sh "$script" "$@" |
    sed -n 1p
}
check() {
  local what=$1 want=$2 got=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: got [$(echo $got)], want [$(echo $want)]"
    fail=1
  fi
}
once=$(printf '%s\n' Comreg Mockreg Serialreg Tallyhost)
both=$(printf '%s\n' Comreg Comreg_778 Mockreg Mockreg_778 Serialreg Serialreg_778 Tallyhost Tallyhost_778)
check "all, seed in the environment" "$once" "$(runs TILLPOST_FAULT_SEED=31337 -- all 10)"
check "all, seed given" "$once" "$(runs -- all 10 2718)"
check "all, no seed" "$both" "$(runs -- all 10)"
check "all, empty seed" "$both" "$(runs TILLPOST_FAULT_SEED= -- all 10)"
for seed in "" 31337; do
  check "Serialreg, seed [$seed]" Serialreg "$(runs TILLPOST_FAULT_SEED=$seed -- Serialreg 10)"
done
check "seed in the environment passed" "seed=31337 payments=10" "$(first TILLPOST_FAULT_SEED=31337 -- all 10)"
check "seed argument passed" "seed=2718 payments=10" "$(first -- Comreg 10 2718)"
[ $fail = 0 ] && echo "fault-series: each plug-in once with a seed, with both seeds without one"
exit $fail
