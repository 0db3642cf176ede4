#!/usr/bin/env bash
# Development aid: one cash payment at the demo desk on the fiscal server
# plug-in (scripts/run.sh --register Printgate), checked step by step by
# scripts/demo-payment.sh: the receipt in the fiscal server stand-in's journal
# and its rendered lines on the stand-in printer (demo/sim/printgate-printer.txt).
# Then the stand-in's own record: no violation (a receipt delivered twice
# among them) in demo/sim/fiscalsrv-violations.txt.
#   scripts/demo-printgate.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
violations="$root/build/demo/sim/fiscalsrv-violations.txt"
before=$(wc -l < "$violations" 2>/dev/null || echo 0)
DEMO_REGISTER=Printgate bash "$root/scripts/demo-payment.sh" "$@"
after=$(wc -l < "$violations" 2>/dev/null || echo 0)
if [ "$after" -gt "$before" ]; then
  echo "demo-printgate: the fiscal server stand-in recorded violations:" >&2
  tail -n +"$((before + 1))" "$violations" >&2
  exit 1
fi
echo "demo-printgate: no violation recorded by the fiscal server stand-in"
