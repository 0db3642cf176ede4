#!/usr/bin/env bash
# Development aid: one card payment at the demo desk through the connector
# Microbridge and its terminal stand-in (scripts/run.sh --card Microbridge), checked step
# by step by scripts/demo-payment.sh, the operation in "plastic_cards.db".
#   scripts/demo-card-microbridge.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEMO_CARD=Microbridge exec bash "$root/scripts/demo-payment.sh" "$@"
