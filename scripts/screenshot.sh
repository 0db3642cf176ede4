#!/usr/bin/env bash
# Development aid: runs scripts/run.sh under Xvfb in the development mode,
# logs in with the prefilled test login, opens the shift and saves the screen
# as a PNG.
#   scripts/screenshot.sh [out.png]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
out="$(realpath -m "${1:-$root/build/demo/screenshot.png}")"
fb="$(mktemp -d)"
trap 'rm -rf "$fb"' EXIT
export SHOT_OUT="$out" SHOT_FB="$fb" SHOT_ROOT="$root"

bash "$root/scripts/on-xvfb.sh" --fbdir "$fb" bash -c '
  set -u
  cd "$SHOT_ROOT"
  scripts/run.sh -dev -DrapKN > "$SHOT_FB/run.log" 2>&1 &
  run=$!
  # Wait for the login window, press its default button, let the desk settle.
  for _ in $(seq 1 600); do
    xdotool search --name "^Авторизация$" > /dev/null 2>&1 && break
    kill -0 "$run" 2>/dev/null || { cat "$SHOT_FB/run.log" >&2; exit 1; }
    sleep 0.5
  done
  sleep 1
  for w in $(xdotool search --name "^Авторизация$" 2>/dev/null); do xdotool windowfocus --sync "$w" key Return 2>/dev/null || true; done
  sleep 5
  # Any message box of the start (a shift left open by the last run) is
  # answered with its default button.
  main_win=$(xdotool search --name "Зарвекс-Кассир" 2>/dev/null | sed -n 1p)
  for w in $(xdotool search --onlyvisible --name "." 2>/dev/null); do
    [ "$w" = "$main_win" ] && continue
    xdotool windowfocus --sync "$w" key Return 2>/dev/null || true
  done
  sleep 2
  # A closed shift: the window gives the keyboard focus to "Открыть смену" on
  # the shift page and Space presses it; the shift row tells it opened.
  cash_db="${TILLPOST_BUILD_DIR:-$SHOT_ROOT/build}/demo/UserData/Database/cash.db"
  open_shift="SELECT COUNT(*) FROM shifts WHERE closed = 0"
  if [ "$(sqlite3 "$cash_db" "$open_shift" 2>/dev/null)" = 0 ]; then
    xdotool windowfocus --sync "$main_win" key space 2>/dev/null || true
    for _ in $(seq 1 20); do
      [ "$(sqlite3 "$cash_db" "$open_shift" 2>/dev/null)" != 0 ] && break
      sleep 0.5
    done
  fi
  [ "$(sqlite3 "$cash_db" "$open_shift" 2>/dev/null)" != 0 ] || echo "screenshot.sh: the shift is not open" >&2
  sleep 2
  cp "$SHOT_FB/Xvfb_screen0" "$SHOT_FB/screen.xwd"
  xdotool search --name "Зарвекс-Кассир" windowclose 2>/dev/null || true
  kill "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
'

# The XWD frame buffer (32 bits a pixel, little-endian BGRX) to PNG.
python3 "$root/scripts/xwd2png.py" "$fb/screen.xwd" "$out"
echo "Screenshot: $out"
