#!/usr/bin/env bash
# Development aid: the reports at the demo desk on a virtual screen. Runs
# scripts/run.sh -dev -DrapKN under Xvfb, logs in, opens the shift when none
# is open, shows the reports tab with the shifts of the last seven days,
# opens the Z report of the newest shift (the list's last row) from its menu, exports it as
# PDF from the preview and checks the PDF's text with pdftotext.
#   scripts/demo-reports.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets shifts.png (the shift list),
# zreport.png (the Z report's preview) and the exported PDF.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${DEMO_REPORTS_INNER:-}" != 1 ]; then
  bash "$root/scripts/install-deps.sh"
  out="$(realpath -m "${1:-${TILLPOST_DEMO_DIR:-${TILLPOST_BUILD_DIR:-$root/build}/demo}/shots}")"
  mkdir -p "$out"
  fb="$(mktemp -d)"
  trap 'rm -rf "$fb"' EXIT
  DEMO_REPORTS_INNER=1 DEMO_OUT="$out" DEMO_FB="$fb" \
    bash "$root/scripts/on-xvfb.sh" --fbdir "$fb" bash "${BASH_SOURCE[0]}"
  exit $?
fi

# On the virtual screen from here on.
set +e
set -u
cd "$root"
. "$root/scripts/demo-lib.sh"
main_name="Зарвекс-Кассир"

say() { echo "demo-reports: $*"; }
fail() {
  say "FAILED: $*"
  shot failed
  failure_pointers
  finish 1
}
finish() {
  pkill -TERM -P "$run" 2>/dev/null
  wait "$run" 2>/dev/null
  exit "$1"
}

scripts/run.sh -dev -DrapKN > "$run_log" 2>&1 &
run=$!

# 1. Log in; boxes of the start get their default button.
login=$(wait_window 1200 "^Авторизация$") || { cat "$run_log" >&2; fail "no login window"; }
sleep 1
xdotool windowfocus --sync "$login" key Return
wait_window 60 "$main_name.*персона" > /dev/null || fail "not logged in"
say "logged in"
sleep 3
main=$(main_window)
for w in $(xdotool search --onlyvisible --name "." 2>/dev/null); do
  [ "$w" = "$main" ] && continue
  xdotool windowfocus --sync "$w" key Return 2>/dev/null
done
sleep 1

# 2. A shift to report on: "Открыть смену" has the focus on the shift page.
open_shift="SELECT COUNT(*) FROM shifts WHERE closed = 0"
if [ "$(sqlite3 "$db/cash.db" "$open_shift")" = 0 ]; then
  xdotool windowfocus --sync "$main" key space
  wait_sql 20 "$db/cash.db" "$open_shift" > /dev/null || fail "the shift did not open"
  say "shift opened"
fi
shift_id=$(sqlite3 "$db/cash.db" "SELECT MAX(id) FROM shifts")
server_id=$(sqlite3 "$db/cash.db" "SELECT IFNULL(server_id, '') FROM shifts WHERE id = $shift_id")
point=$(sqlite3 "$db/settings.db" "SELECT value FROM information_terminal WHERE key = 'point_num'" 2>/dev/null)
say "newest shift $shift_id/$server_id, point ${point:-(none)}"
sleep 2

# 3. The reports tab (third button of the tool bar), "Отчет по сменам за период".
xdotool mousemove --window "$main" "${REPORTS_TAB_X:-262}" 42 click 1
sleep 1
xdotool mousemove --window "$main" 120 "${SHIFTS_BUTTON_Y:-124}" click 1
sleep 3
shot shifts

# 4. The newest shift is the list's last row (the list runs by opening
# time): a click on the first row, Ctrl+End, then the menu key opens the
# row's menu; "Z-отчет" is its third item.
xdotool mousemove --window "$main" "${ROW_X:-400}" "${ROW_Y:-202}" click 1
sleep 0.5
xdotool key ctrl+End
sleep 0.5
xdotool key Menu
sleep 1
xdotool key Down Down Down Return
preview=$(wait_window 30 "^Z-отчет $shift_id/") || fail "no Z report preview"
sleep 2
shot zreport
say "preview: $(xdotool getwindowname "$preview")"

# 5. "Экспорт": the file dialog takes the full name.
pdf="$DEMO_OUT/zreport-$shift_id.pdf"
rm -f "$pdf"
xdotool windowfocus --sync "$preview"
xdotool mousemove --window "$preview" "${EXPORT_X:-277}" 22 click 1
dialog=$(wait_window 20 "^Экспорт отчета$") || fail "no export dialog"
sleep 1
xdotool windowfocus --sync "$dialog" key ctrl+a
xdotool type --delay 20 "$pdf"
xdotool key Return
for _ in $(seq 1 20); do [ -s "$pdf" ] && break; sleep 0.5; done
[ -s "$pdf" ] || fail "the PDF was not exported"
text=$(pdftotext -layout -enc UTF-8 "$pdf" - 2>/dev/null)
echo "$text" | grep -q "Z-ОТЧЕТ ПО СМЕНЕ № $shift_id/" || fail "the PDF lacks the shift number"
[ -z "$point" ] || echo "$text" | grep -q "Номер рабочего места: $point" || fail "the PDF lacks the point number"
say "exported $pdf: $(echo "$text" | grep -m1 "Итого принято")"
xdotool windowfocus --sync "$preview" key Escape 2>/dev/null
say "done"
finish 0
