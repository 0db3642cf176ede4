#!/bin/bash
# The long card fault series: per card connector, at least 200 charges and
# 50 cancels with refund while its terminal stand-in fails at random; the
# cashier answers what the terminal did not confirm from its record.
#   scripts/card-fault-series.sh [BUILD_DIR] [CHARGES] [CANCELS] [RATE%]
# TILLPOST_KILL_SEED fixes the seed.
set -euo pipefail
build=${1:-build}
export TILLPOST_CARD_FAULT_CHARGES=${2:-200}
export TILLPOST_CARD_FAULT_CANCELS=${3:-50}
export TILLPOST_CARD_FAULT_RATE=${4:-30}
exec "$build/cashier/ui/ui_core_tests" --gtest_filter='Connectors/CardFault.NoSecondChargeOrRefund*'
