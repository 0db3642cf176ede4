# Helpers shared by the demo scripts, sourced first thing after they set
# root. A script runs twice: as started, where it restarts itself on a
# virtual screen of its own (rerun_on_virtual_screen), then there
# (on_virtual_screen), where DEMO_FB and DEMO_OUT are set and the desk
# helpers below take main_name. The desk runs in $demo (TILLPOST_DEMO_DIR,
# else build/demo); run.sh's output goes to $run_log, which stays after the
# script.

build="${TILLPOST_BUILD_DIR:-$root/build}"
demo="${TILLPOST_DEMO_DIR:-$build/demo}"
export TILLPOST_DEMO_DIR="$demo"
db="$demo/UserData/Database"
# The desk writes its databases while a script reads them: a read waits for
# the writer's lock (up to 5 s) instead of failing at once with an empty answer.
sqlite3() { command sqlite3 -cmd ".timeout 5000" "$@"; }

# The script's lines start with its name (say_name, the script's file name
# unless it sets another).
say_name=$(basename "$0" .sh)
say() { echo "$say_name: $*"; }

# The variable that marks the run on the virtual screen: DEMO_<NAME>_INNER
# after the script's name (demo-shift.sh: DEMO_SHIFT_INNER), so a script
# started by another's first run gets a screen of its own.
inner_var=$(basename "$0" .sh)
inner_var=${inner_var^^}
inner_var=${inner_var//-/_}_INNER
# True in the run on the virtual screen.
on_virtual_screen() { [ "${!inner_var:-}" = 1 ]; }

# The folder of the pictures: the one given, else $demo/shots.
shots_folder() { realpath -m "${1:-$demo/shots}"; }

# Runs this script again on a virtual screen of its own (scripts/on-xvfb.sh),
# its frame buffer in a temporary folder that goes when this run ends, its
# pictures in the folder $1 (made); NAME=value arguments after it go into
# its environment. Answers its status.
rerun_on_virtual_screen() {
  local out=$1
  shift
  mkdir -p "$out"
  virtual_fb="$(mktemp -d)"
  trap 'rm -rf "$virtual_fb"' EXIT
  env "$@" "$inner_var=1" DEMO_OUT="$out" DEMO_FB="$virtual_fb" \
    bash "$root/scripts/on-xvfb.sh" --fbdir "$virtual_fb" bash "$0"
}

if on_virtual_screen; then
  run_log="$DEMO_OUT/$(basename "$0" .sh)-run.log"
fi

# A screenshot of the virtual screen as $DEMO_OUT/<name>.png.
shot() {
  python3 "$root/scripts/xwd2png.py" "$DEMO_FB/Xvfb_screen0" "$DEMO_OUT/$1.png"
  say "screenshot $DEMO_OUT/$1.png"
}

# Where to look after a failure.
failure_pointers() { say "run.sh output: $run_log; logs: $demo/UserData/Log/"; }

# The scripts run under pipefail: a pipe into a reader that stops early
# (grep -q, head) fails when its writer is still writing and gets SIGPIPE,
# however well the reader matched. Readers here read all their input (sed -n
# instead of head), and grep -q reads a here-string or a file.

# The limit of a wait for something the desk is doing, in tries of 0.5 s
# (5 minutes): a desk still working never takes that long for one step, on
# however slow a machine or build; only a hang does. A wait whose limit is
# the time the step usually takes fails a slow desk that is working.
hang=600

# The id of the first visible window whose name matches; empty for none.
first_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | sed -n 1p; }

# Prints the id of a visible window whose name matches, waiting up to
# tries × 0.5 s while the desk runs. The window counts once the same one is
# still there a moment later: a window made again under the same name is
# taken in its final form.
wait_window() {
  local tries=$1 name=$2 w prev=""
  for _ in $(seq 1 "$tries"); do
    w=$(first_window "$name")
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

# Gives the keyboard focus to the visible window whose name matches, found
# again when the one found first is gone: a window may be made anew under
# the same name after it was first shown (the payment page's, once its
# browser is laid in), later than wait_window can tell on a slow desk.
focus_window() {
  local name=$1 w
  for _ in $(seq 1 20); do
    w=$(wait_window "$hang" "$name") || return 1
    timeout 120 xdotool windowfocus --sync "$w" 2> /dev/null && return 0
    sleep 0.5
  done
  return 1
}

# Prints the query's answer once it is neither empty nor 0, waiting up to
# tries × 0.5 s while the desk runs.
wait_sql() {
  local tries=$1 file=$2 sql=$3 v
  for _ in $(seq 1 "$tries"); do
    v=$(sqlite3 -readonly "$file" "$sql" 2>/dev/null)
    [ -n "$v" ] && [ "$v" != 0 ] && { echo "$v"; return 0; }
    [ -z "${run:-}" ] || kill -0 "$run" 2>/dev/null || return 1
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
# some), then copies the field back and compares. The desk reads the
# clipboard only when it gets to the keys, which may be long after they were
# sent (a slow or sanitized build): the clipboard is served by an xclip of
# our own, and the field's copy taking it over is the sign that the paste
# before it is done; only then is the clipboard read or given new text.
# A copy that differs, or none within a minute (the keys came before the
# field could take them: a page still loading), is tried again, for up to
# five minutes in all. With a window name, each try first gives that window
# the focus (focus_window).
paste_text() {
  local text=$1 window=${2:-} got="" server
  for _ in 1 2 3 4 5; do
    if [ -n "$window" ]; then focus_window "$window" || { got="(no window \"$window\")"; break; }; fi
    printf '%s' "$text" | xclip -selection clipboard -i -quiet > /dev/null 2>&1 &
    server=$!
    for _ in $(seq 1 50); do
      [ "$(xclip -selection clipboard -o 2>/dev/null)" = "$text" ] && break
      sleep 0.1
    done
    xdotool key --clearmodifiers ctrl+a ctrl+v
    xdotool key --clearmodifiers ctrl+a ctrl+c
    for _ in $(seq 1 300); do
      kill -0 "$server" 2> /dev/null || break
      sleep 0.2
    done
    if kill -0 "$server" 2> /dev/null; then
      kill "$server" 2> /dev/null
      wait "$server" 2> /dev/null
      got="(no copy within a minute)"
      kill -0 "$run" 2>/dev/null || break
      continue
    fi
    wait "$server" 2> /dev/null
    got=$(xclip -selection clipboard -o 2>/dev/null)
    xdotool key --clearmodifiers End
    [ "$got" = "$text" ] && return 0
  done
  say "the field holds \"$got\" instead of \"$text\""
  return 1
}

main_window() { first_window "$main_name"; }

# Answers the box of a login the desk refused ("Отказ авторизации", its
# reason on the shot refused-<try>.png); false when there is none.
answer_refusal() {
  local w
  w=$(wait_window 4 "^Отказ авторизации$") || return 1
  shot "refused-$1"
  say "the desk refused the login (try $1)"
  xdotool windowfocus --sync "$w" key Return
  wait_gone "$hang" "^Отказ авторизации$" || fail "the box \"Отказ авторизации\" stayed open"
}

# Waits, after "Ок" in the login window, until the window is gone (true) or
# the desk plainly refused the login (false, its box answered). The login
# goes to the server, which a slow desk takes long for.
login_answer() {
  local attempt=$1
  for _ in $(seq 1 "$hang"); do
    [ -z "$(first_window "^Авторизация$")" ] && return 0
    [ -n "$(first_window "^Отказ авторизации$")" ] && break
    kill -0 "$run" 2>/dev/null || fail "the desk ended at the login"
    sleep 0.5
  done
  answer_refusal "$attempt" || fail "the login neither passed nor was refused"
  return 1
}

# Starts the desk (scripts/run.sh with the given arguments, its pid in run)
# and logs in: the login window comes pre-filled with the test login, its
# default button is "Ок". A login the desk plainly refused (the server's
# exchange failed on a slow desk) is tried again, twice at most.
desk_log_in() {
  local login attempt
  start_figures=$(figure_lines)
  scripts/run.sh "$@" > "$run_log" 2>&1 &
  run=$!
  login=$(wait_window 1200 "^Авторизация$") || { cat "$run_log" >&2; fail "no login window"; }
  sleep 1
  for attempt in 1 2 3; do
    xdotool windowfocus --sync "$login" key Return
    login_answer "$attempt" && break
    [ "$attempt" = 3 ] && fail "the desk refused the login three times"
    login=$(wait_window "$hang" "^Авторизация$") || fail "no login window after the refusal"
  done
  wait_window "$hang" "$main_name.*персона" > /dev/null || fail "not logged in"
  say "logged in"
}

# The login window a permission asks for: the login pasted and read back,
# the password typed, "Ок" (Enter). A login the desk plainly refused (keys
# lost on a slow desk) is tried again, twice at most.
permission_log_in() {
  local name=$1 password=$2 attempt
  for attempt in 1 2 3; do
    # The login field has the focus when the window opens and after a refusal.
    paste_text "$name" "^Авторизация$" || fail "the login field did not take \"$name\""
    xdotool key Tab ctrl+a
    xdotool type --delay 80 "$password"
    xdotool key Return
    login_answer "$attempt" && return 0
  done
  fail "the desk refused the login \"$name\" three times"
}

# The lines of the log "Cash" with the shift's figures, every run's.
figure_lines() { grep -rh "Сумма за смену" "$demo/UserData/Log" 2>/dev/null | wc -l; }

# The ids of the visible windows, sorted.
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort; }

# Enter in every visible window but the main one.
answer_boxes() {
  local w
  for w in $(xdotool search --onlyvisible --name "." 2>/dev/null); do
    [ "$w" = "$main" ] && continue
    xdotool windowfocus --sync "$w" key Return 2>/dev/null
  done
}

# Message boxes of the start (a shift left open by the last run, say) get
# their default button; main is the main window. The start is over once the
# desk has shown the shift's figures (a line of the log "Cash" since
# desk_log_in): it does so after the cash session's boxes are answered, so a
# box that comes late on a slow desk is waited for, not clicked past.
answer_start_boxes() {
  main=$(main_window)
  for _ in $(seq 1 "$hang"); do
    [ "$(figure_lines)" -gt "$start_figures" ] && break
    kill -0 "$run" 2>/dev/null || fail "the desk ended during its start"
    answer_boxes
    sleep 0.5
  done
  [ "$(figure_lines)" -gt "$start_figures" ] || fail "the desk did not show the shift's figures after the login"
  answer_boxes
}

# Opens the shift unless one is open ("Открыть смену" has the keyboard focus
# on the shift page; Space presses it); shift_id is the newest shift. With
# --new a shift already open fails the script.
open_shift() {
  local open="SELECT COUNT(*) FROM shifts WHERE closed = 0"
  if [ "$(sqlite3 "$db/cash.db" "$open")" = 0 ]; then
    xdotool windowfocus --sync "$main" key space
    wait_sql "$hang" "$db/cash.db" "$open" > /dev/null || fail "the shift did not open"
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

# The stacks of every thread of run.sh's children (the workstation, the
# stand-ins) into $DEMO_OUT/stacks-<pid>.txt when gdb is there, so a desk
# that hung can be read after it is gone.
dump_stacks() {
  local p
  command -v gdb > /dev/null 2>&1 || return 0
  for p in $(pgrep -P "$run" 2>/dev/null); do
    timeout 180 gdb -p "$p" -batch -nx -ex "thread apply all bt" > "$DEMO_OUT/stacks-$p.txt" 2>&1
    say "stacks of $(cat /proc/"$p"/comm 2>/dev/null) ($p): $DEMO_OUT/stacks-$p.txt"
  done
}

# fail's screenshot is $failed_shot.png (else failed.png) in $DEMO_OUT.
fail() {
  say "FAILED: $*"
  shot "${failed_shot:-failed}"
  dump_stacks
  failure_pointers
  finish 1
}
# Stops the desk (run.sh's children: the workstation; run.sh then stops the
# stand-ins) and ends the script with the given status.
finish() {
  pkill -TERM -P "$run" 2>/dev/null
  wait "$run" 2>/dev/null
  exit "$1"
}

# Waits up to tries × 0.5 s until no visible window's name matches.
wait_gone() {
  local tries=$1 name=$2
  for _ in $(seq 1 "$tries"); do
    xdotool search --onlyvisible --name "$name" > /dev/null 2>&1 || return 0
    sleep 0.5
  done
  return 1
}

# A click at a point of the main window.
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 1; }

# Picks a code in the list that has the keyboard focus: the list opened
# (F4), the code typed into it, Enter. Typed into the closed list, each digit
# picks an entry at once (the cash dialogs then read that code's cash), and a
# digit the desk takes more than 0.4 s after the one before starts a new
# search: a slow desk took "408" as "407". In the open list typing only moves
# the highlight, and Enter picks once; the list's window gone, the pick is made.
choose_code() {
  local code=$1 before list=""
  before=$(visible_windows)
  xdotool key F4
  for _ in $(seq 1 "$hang"); do
    list=$(comm -13 <(echo "$before") <(visible_windows) | sed -n 1p)
    [ -n "$list" ] && break
    kill -0 "$run" 2>/dev/null || return 1
    sleep 0.5
  done
  [ -n "$list" ] || return 1
  xdotool type --delay 0 "$code"
  xdotool key Return
  for _ in $(seq 1 "$hang"); do
    grep -qx "$list" <<< "$(visible_windows)" || return 0
    sleep 0.5
  done
  return 1
}

# The cash dialogs: the account picked from its list, the amount,
# "Внести"/"Выплатить"; with a picture name, a shot before the button.
encash() {
  local title=$1 account=$2 amount=$3 picture=${4:-} w
  w=$(wait_window "$hang" "^$title$") || fail "no dialog \"$title\""
  # The desk refuses a cash-in until the server's list of encashment
  # types has come (a slow desk may still be at its first exchange).
  wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) FROM encash_type WHERE id IN (1, 2)" > /dev/null ||
    fail "no encashment types from the server"
  xdotool windowfocus --sync "$w"
  choose_code "$account" || fail "the dialog \"$title\" did not take the code $account"
  xdotool key Tab
  paste_text "$amount" || fail "the dialog \"$title\" did not take the amount $amount"
  xdotool key Tab
  if [ -n "$picture" ]; then sleep 0.5; shot "$picture"; fi
  xdotool key Return
  wait_gone "$hang" "^$title$" || fail "the dialog \"$title\" stayed open"
}

# The closing form from the shift page's "Закрыть смену", a shot of it when
# a picture name is given, then the form's own "Закрыть смену" (the second
# button of its bottom row).
close_shift_form() {
  local picture=${1:-} form geometry width height
  click 173 106
  form=$(wait_window "$hang" "^Z-отчет$") || fail "no closing form"
  sleep 1
  [ -n "$picture" ] && shot "$picture"
  geometry=$(xdotool getwindowgeometry "$form" | awk '/Geometry/ {print $2}')
  width=${geometry%x*}; height=${geometry#*x}
  xdotool mousemove --window "$form" $((width * 45 / 100)) $((height - 22)) click 1
}

# "Да" to the Z report question (the box's default is "Нет"; Russian
# captions have no "y" key), once: keys sent again while a slow desk has the
# first still to take would land on what comes after the box.
confirm_z_report() {
  local question
  question=$(wait_window "$hang" "^Закрытие смены$") || fail "no Z report question (the figures disagree?)"
  sleep 0.5
  xdotool windowfocus --sync "$question" key shift+Tab space
  wait_gone "$hang" "^Закрытие смены$" || fail "the Z report question stayed open"
}
