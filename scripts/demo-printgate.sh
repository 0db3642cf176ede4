#!/usr/bin/env bash
# Development aid: one cash payment at the demo desk on the fiscal server
# plug-in (scripts/run.sh --register Printgate), checked step by step by
# scripts/demo-payment.sh: the receipt in the fiscal server stand-in's journal
# and its rendered lines on the stand-in printer (demo/sim/printgate-printer.txt).
#   scripts/demo-printgate.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_REGISTER=Printgate exec bash "$root/scripts/demo-payment.sh" "$@"
