#!/bin/bash
# The exchange's soak test under server faults, longer than in the suite.
#
#   scripts/soak.sh [PAYMENTS [SEED]]     (10000 payments, seed 34 by default)
set -eu
cd "$(dirname "$0")/.."
build=${TILLPOST_BUILD_DIR:-build}
cmake --build "$build" -j 4 --target exchange_tests
TILLPOST_SOAK_PAYMENTS=${1:-10000} TILLPOST_SOAK_SEED=${2:-34} \
  "$build/cashier/exchange/exchange_tests" --gtest_filter='SoakTest.*'
