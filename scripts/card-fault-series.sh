#!/bin/bash
# The long card fault series: per card connector, at least 200 charges and
# 120 cancels with refund while its terminal stand-in fails at random; the
# cashier answers what the terminal did not confirm from its record. Every
# third cancel starts a group of refunds of one amount, a trio and a pair in
# turn: a trio's refunds end each its own way (the answer lost before the
# connector's row, lost after it as the desk stopped before keeping it,
# kept, refused by the terminal and answered made another way), the open
# ones answered the older, the newer or the middle first; 54 trios walk
# every arrangement with every order. The card operations file must hold one
# refund row per refund made, amount by amount.
#   scripts/card-fault-series.sh [BUILD_DIR] [CHARGES] [CANCELS] [RATE%]
# TILLPOST_KILL_SEED fixes the seed (and where the trios' walk begins).
set -euo pipefail
build=${1:-build}
export TILLPOST_CARD_FAULT_CHARGES=${2:-200}
export TILLPOST_CARD_FAULT_CANCELS=${3:-120}
export TILLPOST_CARD_FAULT_RATE=${4:-30}
exec "$build/cashier/ui/ui_core_tests" --gtest_filter='Connectors/CardFault.NoSecondChargeOrRefund*'
