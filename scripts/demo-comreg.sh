#!/usr/bin/env bash
# Development aid: one cash payment at the demo desk on the ATOL driver
# stand-in (scripts/run.sh --register Comreg), checked step by step by
# scripts/demo-payment.sh, the receipt in the stand-in's journal.
#   scripts/demo-comreg.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_REGISTER=Comreg exec bash "$root/scripts/demo-payment.sh" "$@"
