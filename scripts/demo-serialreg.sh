#!/usr/bin/env bash
# Development aid: one cash payment at the demo desk on the Alfa-Project
# register simulator (scripts/run.sh --register Serialreg), checked step by
# step by scripts/demo-payment.sh, the receipt in the simulator's journal.
#   scripts/demo-serialreg.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_REGISTER=Serialreg exec bash "$root/scripts/demo-payment.sh" "$@"
