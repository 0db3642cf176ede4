#!/bin/sh
# The long series of the kill test on one register plug-in with its stand-in:
# KILLS runs of PAYMENTS payments each, killed at random moments, each
# followed by the restart SHAPE and the comparison of the books with the
# register's own record of its documents. Prints the counts.
#   scripts/kill-series.sh PLUGIN SHAPE [KILLS [PAYMENTS [SEED]]]
#     PLUGIN  Mockreg, Serialreg, Tallyhost or Comreg
#     SHAPE   a (the check first), b (the register unreachable at the first
#             check, a cash-in tried before it is back), c (a failed update
#             in the middle of a run)
#     KILLS 100 and PAYMENTS 200 by default.
# TILLPOST_KILLEE may name a copy of the killed program (payment_killee) to
# run instead of the build's own, so the build can go on meanwhile.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 PLUGIN SHAPE [KILLS [PAYMENTS [SEED]]]" >&2
  exit 2
fi
case $1 in Mockreg|Serialreg|Tallyhost|Comreg) ;; *) echo "unknown plug-in $1" >&2; exit 2 ;; esac
case $2 in a|b|c) ;; *) echo "unknown shape $2" >&2; exit 2 ;; esac
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TILLPOST_BUILD_DIR:-$here/build}
cmake --build "$build" -j 3 --target ui_core_tests payment_killee >/dev/null
export TILLPOST_KILLS=${3:-100}
export TILLPOST_KILL_PAYMENTS=${4:-200}
[ $# -ge 5 ] && export TILLPOST_KILL_SEED=$5
exec "$build/cashier/ui/ui_core_tests" --gtest_filter="Registers/PaymentKill.BooksAgreeWithTheRegister/$1_$2" \
  --gtest_brief=1
