#!/bin/sh
# The long series of the kill test: KILLS runs of PAYMENTS payments each,
# killed at random moments, each followed by the start-up check and the
# comparison of the books with the register. Prints the counts.
#   scripts/kill-series.sh [KILLS [PAYMENTS [SEED]]]      (100 200 by default)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TILLPOST_BUILD_DIR:-$here/build}
cmake --build "$build" -j 4 --target ui_core_tests payment_killee >/dev/null
export TILLPOST_KILLS=${1:-100}
export TILLPOST_KILL_PAYMENTS=${2:-200}
[ $# -ge 3 ] && export TILLPOST_KILL_SEED=$3
exec "$build/cashier/ui/ui_core_tests" --gtest_filter='PaymentKill.*' --gtest_brief=1
