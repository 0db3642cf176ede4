#!/usr/bin/env bash
# One scripted desk day (scripts/demo-<day>.sh) in a fresh desk folder of its
# own, <build>/desk/<day>, on a virtual screen of its own; its screenshots,
# run.sh's output and the desk's logs stay there. Desks share nothing else
# (the stand-ins take their ports at run time, the desks run with -dev, which
# takes no single-desk lock), so several run side by side.
#   scripts/tests/desk-day.sh <day> [build folder [arguments of the day...]]
# With arguments the folder is named after the day and the last of them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
day=$1
build="$(realpath -m "${2:-${TILLPOST_BUILD_DIR:-$root/build}}")"
name=$day
[ $# -gt 2 ] && name="$day-${*: -1}"
desk="$build/desk/$name"
rm -rf "$desk"
mkdir -p "$desk"
# The browser engine's storage (localStorage of the pages) of this desk alone.
export XDG_DATA_HOME="$desk/xdg"
# The suite runs on a finished build, and several desks may start at once on
# the same tree: none of them builds.
export TILLPOST_SKIP_BUILD=1
TILLPOST_BUILD_DIR="$build" TILLPOST_DEMO_DIR="$desk" exec bash "$root/scripts/demo-$day.sh" "${@:3}" "$desk/shots"
