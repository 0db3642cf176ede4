#!/usr/bin/env bash
# Development aid: one cash payment at the demo desk on the Shtrih-M plug-in
# over its driver stand-in (scripts/run.sh --register Tallyhost), checked step
# by step by scripts/demo-payment.sh, the receipt in the stand-in's printout.
#   scripts/demo-tallyhost.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_REGISTER=Tallyhost exec bash "$root/scripts/demo-payment.sh" "$@"
