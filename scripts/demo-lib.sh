# Helpers shared by the demo scripts; sourced after they set root, run,
# main_name, DEMO_FB and DEMO_OUT, and define say.

# A screenshot of the virtual screen as $DEMO_OUT/<name>.png.
shot() {
  python3 "$root/scripts/xwd2png.py" "$DEMO_FB/Xvfb_screen0" "$DEMO_OUT/$1.png"
  say "screenshot $DEMO_OUT/$1.png"
}

# Prints the id of a visible window with the name, waiting up to tries × 0.5 s
# while the desk runs.
wait_window() {
  local tries=$1 name=$2 w
  for _ in $(seq 1 "$tries"); do
    w=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    kill -0 "$run" 2>/dev/null || return 1
    sleep 0.5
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

main_window() { xdotool search --onlyvisible --name "$main_name" 2>/dev/null | head -1; }
