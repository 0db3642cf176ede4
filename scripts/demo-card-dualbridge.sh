#!/usr/bin/env bash
# Development aid: one card payment at the demo desk through the connector
# Dualbridge and its terminal stand-in (scripts/run.sh --card Dualbridge), checked step
# by step by scripts/demo-payment.sh, the operation in "plastic_cards.db".
#   scripts/demo-card-dualbridge.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_CARD=Dualbridge exec bash "$root/scripts/demo-payment.sh" "$@"
