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
# TILLPOST_KILLEE may name a copy of the program that runs the payments
# (payment_killee), so the build can go on meanwhile.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 PLUGIN [PAYMENTS [SEED]]" >&2
  exit 2
fi
case $1 in Mockreg|Serialreg|Tallyhost|Comreg) filter=$1 ;; all) filter='*' ;; *) echo "unknown plug-in $1" >&2; exit 2 ;; esac
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TILLPOST_BUILD_DIR:-$here/build}
cmake --build "$build" -j 3 --target ui_core_tests payment_killee >/dev/null
export TILLPOST_FAULT_PAYMENTS=${2:-200}
[ $# -ge 3 ] && export TILLPOST_FAULT_SEED=$3
exec "$build/cashier/ui/ui_core_tests" --gtest_filter="Registers/PaymentFaults.BooksAgreeWithTheRegister/$filter" \
  --gtest_brief=1
