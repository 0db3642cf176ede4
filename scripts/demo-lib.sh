# Helpers shared by the demo scripts; sourced after they set root, main_name,
# DEMO_FB and DEMO_OUT; they define say and fail (which ends the script)
# before calling these. The desk runs in $demo (TILLPOST_DEMO_DIR, else
# build/demo); run.sh's output goes to $run_log, which stays after the script.

build="${TILLPOST_BUILD_DIR:-$root/build}"
demo="${TILLPOST_DEMO_DIR:-$build/demo}"
export TILLPOST_DEMO_DIR="$demo"
db="$demo/UserData/Database"
run_log="$DEMO_OUT/$(basename "$0" .sh)-run.log"

# A screenshot of the virtual screen as $DEMO_OUT/<name>.png.
shot() {
  python3 "$root/scripts/xwd2png.py" "$DEMO_FB/Xvfb_screen0" "$DEMO_OUT/$1.png"
  say "screenshot $DEMO_OUT/$1.png"
}

# Where to look after a failure.
failure_pointers() { say "run.sh output: $run_log; logs: $demo/UserData/Log/"; }

# Prints the id of a visible window whose name matches, waiting up to
# tries × 0.5 s while the desk runs. The window counts once the same one is
# still there a moment later: a window made again under the same name is
# taken in its final form.
wait_window() {
  local tries=$1 name=$2 w prev=""
  for _ in $(seq 1 "$tries"); do
    w=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1)
    if [ -n "$w" ] && [ "$w" = "$prev" ] && xdotool getwindowname "$w" > /dev/null 2>&1; then
      echo "$w"
      return 0
    fi
    prev=$w
    kill -0 "$run" 2>/dev/null || return 1
    if [ -n "$w" ]; then sleep 0.3; else sleep 0.5; fi
  done
  return 1
}

# Prints the query's answer once it is neither empty nor 0, waiting up to
# tries × 0.5 s.
wait_sql() {
  local tries=$1 file=$2 sql=$3 v
  for _ in $(seq 1 "$tries"); do
    v=$(sqlite3 "$file" "$sql" 2>/dev/null)
    [ -n "$v" ] && [ "$v" != 0 ] && { echo "$v"; return 0; }
    sleep 0.5
  done
  return 1
}

# The number of lines of a file matching a regex; 0 when the file does not
# exist yet.
count_lines() {
  local pattern=$1 file=$2
  [ -f "$file" ] || { echo 0; return 0; }
  grep -c -- "$pattern" "$file" 2>/dev/null || true
}
# The number of lines of a file; 0 when it does not exist yet.
line_count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# Puts text into the field with the keyboard focus, replacing what it held,
# through the clipboard (typing letters the keyboard map lacks can lose
# some), then copies the field back and compares. Returns 1 when the field
# does not hold the text after three tries.
paste_text() {
  local text=$1 got=""
  for _ in 1 2 3; do
    printf '%s' "$text" | xclip -selection clipboard -i > /dev/null 2>&1
    xdotool key --clearmodifiers ctrl+a ctrl+v
    sleep 0.3
    xdotool key --clearmodifiers ctrl+a ctrl+c
    sleep 0.3
    got=$(xclip -selection clipboard -o 2>/dev/null)
    xdotool key --clearmodifiers End
    [ "$got" = "$text" ] && return 0
    sleep 0.5
  done
  say "the field holds \"$got\" instead of \"$text\""
  return 1
}

main_window() { xdotool search --onlyvisible --name "$main_name" 2>/dev/null | head -1; }

# Starts the desk (scripts/run.sh with the given arguments, its pid in run)
# and logs in: the login window comes pre-filled with the test login, its
# default button is "Ок".
desk_log_in() {
  local login
  scripts/run.sh "$@" > "$run_log" 2>&1 &
  run=$!
  login=$(wait_window 1200 "^Авторизация$") || { cat "$run_log" >&2; fail "no login window"; }
  sleep 1
  xdotool windowfocus --sync "$login" key Return
  wait_window 60 "$main_name.*персона" > /dev/null || fail "not logged in"
  say "logged in"
}

# Message boxes of the start (a shift left open by the last run, say) get
# their default button; main is the main window.
answer_start_boxes() {
  local w
  sleep 3
  main=$(main_window)
  for w in $(xdotool search --onlyvisible --name "." 2>/dev/null); do
    [ "$w" = "$main" ] && continue
    xdotool windowfocus --sync "$w" key Return 2>/dev/null
  done
  sleep 1
}

# Opens the shift unless one is open ("Открыть смену" has the keyboard focus
# on the shift page; Space presses it); shift_id is the newest shift. With
# --new a shift already open fails the script.
open_shift() {
  local open="SELECT COUNT(*) FROM shifts WHERE closed = 0"
  if [ "$(sqlite3 "$db/cash.db" "$open")" = 0 ]; then
    xdotool windowfocus --sync "$main" key space
    wait_sql 30 "$db/cash.db" "$open" > /dev/null || fail "the shift did not open"
    shift_id=$(sqlite3 "$db/cash.db" "SELECT MAX(id) FROM shifts")
    say "shift $shift_id opened"
  elif [ "${1:-}" = --new ]; then
    fail "a shift was open before the day began"
  else
    shift_id=$(sqlite3 "$db/cash.db" "SELECT MAX(id) FROM shifts")
    say "shift $shift_id already open"
  fi
  sleep 2
}
