#!/usr/bin/env bash
# Runs a command on a virtual screen of its own. Xvfb picks a free display
# number itself (-displayfd), so commands started side by side never share or
# race for one; the screen goes when the command ends.
#   scripts/on-xvfb.sh [--fbdir DIR] [--screen WxHxD] command [arguments]
# With --fbdir the screen's frame buffer is DIR/Xvfb_screen0 (XWD).
set -euo pipefail
fbdir=""
screen=1280x800x24
while [ $# -gt 0 ]; do
  case "$1" in
    --fbdir) fbdir=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "on-xvfb.sh: no command" >&2; exit 2; }

tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
args=(-displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset)
[ -n "$fbdir" ] && args+=(-fbdir "$fbdir")
Xvfb "${args[@]}" 3> "$tmp/display" 2> "$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do
  grep -q '^[0-9]' "$tmp/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; echo "on-xvfb.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^[0-9]' "$tmp/display" || { echo "on-xvfb.sh: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"
unset XAUTHORITY
# A virtual screen has no session bus. Without an address D-Bus would start
# one (autolaunch) from a forked copy of the calling thread, which hangs for
# good in a sanitized program when the copy needs memory; an address where
# nothing listens fails at once.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-session-bus"
status=0
"$@" || status=$?
exit "$status"
