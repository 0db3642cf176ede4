#!/bin/sh
# The long fault series on one register plug-in with its stand-in: PAYMENTS
# payments with failures and silences of the register injected at random
# steps of their receipts (open, registration, close, last-document query),
# each run followed by the desk's check, the cashier's answers from the
# register's journal and the carry-out; the books are then compared with the
# register's own record. Prints the counts.
#   scripts/fault-series.sh PLUGIN [PAYMENTS [SEED]]
#     PLUGIN    Mockreg, Serialreg, Tallyhost or Comreg (or all)
#     PAYMENTS  200 by default
#     SEED      or TILLPOST_FAULT_SEED: one run per plug-in with it; without
#               one, "all" runs each plug-in with both of the suite's seeds
# TILLPOST_KILLEE may name a copy of the program that runs the payments
# (payment_killee), so the build can go on meanwhile.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 PLUGIN [PAYMENTS [SEED]]" >&2
  exit 2
fi
case $1 in Mockreg|Serialreg|Tallyhost|Comreg|all) ;; *) echo "unknown plug-in $1" >&2; exit 2 ;; esac
[ $# -ge 3 ] && export TILLPOST_FAULT_SEED=$3
test_name=Registers/PaymentFaults.BooksAgreeWithTheRegister
# A plug-in's first instance runs the suite's first seed, or the one given;
# the others differ only by their seed, which a given seed replaces.
if [ "$1" != all ]; then
  filter=$test_name/$1
elif [ -n "${TILLPOST_FAULT_SEED:-}" ]; then
  filter=$test_name/Mockreg:$test_name/Serialreg:$test_name/Tallyhost:$test_name/Comreg
else
  filter="$test_name/*"
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TILLPOST_BUILD_DIR:-$here/build}
cmake --build "$build" -j 3 --target ui_core_tests payment_killee >/dev/null
export TILLPOST_FAULT_PAYMENTS=${2:-200}
exec "$build/cashier/ui/ui_core_tests" --gtest_filter="$filter" --gtest_brief=1
