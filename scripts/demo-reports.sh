#!/usr/bin/env bash
# Development aid: the reports at the demo desk on a virtual screen. Runs
# scripts/run.sh -dev -DrapKN under Xvfb, logs in, opens the shift when none
# is open, shows the reports tab with the shifts of the last seven days,
# opens the Z report of the newest shift (the list's last row) from its menu, exports it from
# the preview in every format (PDF, HTML, RTF, XLSX, ODS, ODT, DBF) and reads each file back
# with a reader that did not write it: pdftotext, the RTF reader (build/tools/rtftext), Python's
# standard library for the zip and XML of XLSX, ODS and ODT and for the DBF's records; the
# spreadsheets' group totals must add up to the report's "Итого принято".
#   scripts/demo-reports.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets shifts.png (the shift list),
# zreport.png (the Z report's preview) and the exported files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/demo-lib.sh"

if ! on_virtual_screen; then
  bash "$root/scripts/install-deps.sh"
  rerun_on_virtual_screen "$(shots_folder "${1:-}")"
  exit $?
fi

# On the virtual screen from here on.
set +e
set -u
cd "$root"
main_name="Зарвекс-Кассир"


# 1. Log in; boxes of the start get their default button.
desk_log_in -dev -DrapKN
answer_start_boxes

# 2. A shift to report on.
open_shift
server_id=$(sqlite3 "$db/cash.db" "SELECT IFNULL(server_id, '') FROM shifts WHERE id = $shift_id")
point=$(sqlite3 "$db/settings.db" "SELECT value FROM information_terminal WHERE key = 'point_num'" 2>/dev/null)
say "newest shift $shift_id/$server_id, point ${point:-(none)}"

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
preview=$(wait_window "$hang" "^Z-отчет $shift_id/") || fail "no Z report preview"
sleep 2
shot zreport
say "preview: $(xdotool getwindowname "$preview")"

# 5. "Экспорт" in every format: the file dialog takes the full name, its
# extension chooses the format.
export_as() {
  local file="$1"
  rm -f "$file"
  xdotool windowfocus --sync "$preview"
  xdotool mousemove --window "$preview" "${EXPORT_X:-277}" 22 click 1
  local dialog
  dialog=$(wait_window "$hang" "^Экспорт отчета$") || fail "no export dialog for $file"
  sleep 1
  xdotool windowfocus --sync "$dialog" key ctrl+a
  xdotool type --delay 20 "$file"
  xdotool key Return
  # Written once its size holds still. On a slow desk the name's completion
  # list may take the first Return: the dialog, still open, gets another.
  local size=0 last=-1 n=0
  for _ in $(seq 1 "$hang"); do
    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
    [ "$size" -gt 0 ] && [ "$size" = "$last" ] && break
    last=$size
    n=$((n + 1))
    if [ "$size" = 0 ] && [ $((n % 8)) = 0 ] && xdotool search --onlyvisible --name "^Экспорт отчета$" > /dev/null 2>&1; then
      xdotool windowfocus --sync "$dialog" key Return
    fi
    sleep 0.5
  done
  [ "$size" -gt 0 ] || fail "$file was not exported"
}
title="Z-ОТЧЕТ ПО СМЕНЕ № $shift_id/"
base="$DEMO_OUT/zreport-$shift_id"

pdf="$base.pdf"
export_as "$pdf"
text=$(pdftotext -layout -enc UTF-8 "$pdf" - 2>/dev/null)
grep -q "$title" <<< "$text" || fail "the PDF lacks the shift number"
[ -z "$point" ] || grep -q "Номер рабочего места: $point" <<< "$text" || fail "the PDF lacks the point number"
total=$(grep -o "Итого принято: [-0-9.]*" <<< "$text" | sed -n 1p | grep -o "[-0-9.]*$")
[ -n "$total" ] || fail "the PDF lacks the accepted total"
say "exported $pdf: Итого принято $total"

export_as "$base.html"
grep -q "$title" "$base.html" || fail "the HTML lacks the shift number"
say "exported $base.html"

export_as "$base.rtf"
rtftext="$build/tools/rtftext/rtftext"
[ -x "$rtftext" ] || fail "no RTF reader at $rtftext"
"$rtftext" "$base.rtf" > "$base.rtf.txt" || fail "the RTF reader refused $base.rtf"
grep -q "$title" "$base.rtf.txt" || fail "the RTF lacks the shift number"
grep -q "Итого принято: $total" "$base.rtf.txt" || fail "the RTF lacks the accepted total $total"
say "exported $base.rtf: $(grep -c . "$base.rtf.txt") lines"

export_as "$base.odt"
python3 - "$base.odt" "$title" <<'PY' || fail "the ODT does not read back"
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.infolist()[0].filename == "mimetype", "mimetype not first"
assert z.read("mimetype") == b"application/vnd.oasis.opendocument.text"
assert sys.argv[2] in z.read("content.xml").decode("utf-8"), "no title"
PY
say "exported $base.odt"

# The spreadsheets: the title row, and the group totals ("Итого по группе",
# sixth column) add up to the accepted total.
for ext in xlsx ods dbf; do
  export_as "$base.$ext"
  python3 "$root/scripts/read-report-export.py" "$base.$ext" > "$base.$ext.json" ||
    fail "the $ext file does not read back"
  python3 - "$base.$ext.json" "$title" "$total" "$ext" <<'PY' || fail "the $ext rows or sums are wrong"
import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))["rows"]
title, total, ext = sys.argv[2], float(sys.argv[3]), sys.argv[4]
assert any(r and str(r[0]).startswith(title) for r in rows), "no title row"
groups = [r for r in rows if r and r[0] == "Итого по группе"]
value = lambda v: float(v) if v != "" else 0.0
if ext != "dbf":
    assert all(isinstance(r[5], float) for r in groups), "group totals are not numbers"
s = round(sum(value(r[5]) for r in groups), 2)
assert abs(s - total) < 0.005, "group totals %s, accepted %s" % (s, total)
print("demo-reports: %s: %d rows, %d groups, total %.2f" % (ext, len(rows), len(groups), s))
PY
done

xdotool windowfocus --sync "$preview" key Escape 2>/dev/null
say "done"
finish 0
