#!/usr/bin/env bash
# Development aid: the cash and the shift close at the demo desk on a virtual
# screen, each step checked by its files. Runs scripts/run.sh -dev -DrapKN
# under Xvfb, logs in, opens the shift, puts 500.00 into the till on account
# 408 (register cash-in), pays 100.00 out of it (register payout), puts 50.00
# on account 406 into the database only (a fresh login as "demo"), takes an X
# report and closes the shift with the Z report.
#   scripts/demo-shift.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets encash.png (the cash dialog),
# zreport-form.png (the closing form) and closed.png.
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

encash_rows() { sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM encash"; }
emul_docs_sql="SELECT IFNULL((SELECT value FROM settings WHERE name = 'last_doc'), 0)"
emul_docs() { sqlite3 "$db/FREmul.db" "$emul_docs_sql"; }
# Waits until the register has taken a document after the count given.
wait_emul_doc() { wait_sql "$hang" "$db/FREmul.db" "SELECT ($emul_docs_sql) > $1" > /dev/null; }

# Account "406" is offered by the cash dialogs while its services are on:
# the installation's databases first (rows kept), then the setting.
mkdir -p "$db"
{ { [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja ${TILLPOST_CMAKE_ARGS:-}; } && cmake --build "$build" --target mkdb -j 3; } \
  > "$DEMO_FB/mkdb.log" 2>&1 || { cat "$DEMO_FB/mkdb.log" >&2; say "FAILED: mkdb did not build"; exit 1; }
"$build/tools/mkdb/mkdb" "$db" > /dev/null || { say "FAILED: mkdb"; exit 1; }
sqlite3 "$db/settings.db" "REPLACE INTO settings (key, value) VALUES ('use_406_services', '1')" ||
  { say "FAILED: the setting use_406_services"; exit 1; }

# 1. Log in with the prefilled test login; start-up boxes get their default button.
desk_log_in -dev -DrapKN
answer_start_boxes

# 2. The shift.
open_shift

# 3. Cash-in 500.00 on 408 through the register ("Внесение в кассу" on the shift page).
rows=$(encash_rows); docs=$(emul_docs)
click 290 106
encash "Внесение денег в кассу" 408 500 encash
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $rows FROM encash" > /dev/null || fail "no cash-in row"
wait_emul_doc "$docs" || fail "the register did not take the cash-in"
say "cash.db: $(sqlite3 "$db/cash.db" "SELECT account || ' ' || amount || ' -> ' || cash_summ_end FROM encash ORDER BY rowid DESC LIMIT 1")"

# 4. Payout 100.00 on 408 ("Выплата из кассы").
rows=$(encash_rows); docs=$(emul_docs)
click 416 106
encash "Выплата денег из кассы" 408 100
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $rows FROM encash" > /dev/null || fail "no payout row"
wait_emul_doc "$docs" || fail "the register did not take the payout"
say "cash.db: $(sqlite3 "$db/cash.db" "SELECT account || ' ' || amount || ' -> ' || cash_summ_end FROM encash ORDER BY rowid DESC LIMIT 1")"
say "FREmul.db: $(sqlite3 "$db/FREmul.db" "SELECT group_concat(type || ':' || amount) FROM cash WHERE shift_id = (SELECT MAX(id) FROM shift)")"

# 5. Database only, 50.00 on 406: the menu "Денежные средства", its third item,
# a fresh login as "demo".
rows=$(encash_rows); docs=$(emul_docs)
click 326 8
xdotool key Down Down Down Return
permission_log_in demo demo
encash "Внесение денег в кассу" 406 50
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $rows FROM encash" > /dev/null || fail "no database-only row"
[ "$(sqlite3 "$db/cash.db" "SELECT account FROM encash ORDER BY rowid DESC LIMIT 1")" = 406 ] ||
  fail "the database-only cash-in is not on account 406"
[ "$(emul_docs)" = "$docs" ] || fail "the database-only cash-in reached the register"
say "cash.db: $(sqlite3 "$db/cash.db" "SELECT account || ' ' || amount || ' -> ' || cash_summ_end FROM encash ORDER BY rowid DESC LIMIT 1")"

# 6. X report ("Снять X-отчет (без гашения)"); its preview closes without printing.
docs=$(emul_docs)
click 105 134
preview=$(wait_window "$hang" "^Пердварительный просмотр$") || fail "no X report preview"
sleep 1
xdotool windowfocus --sync "$preview" key Escape
wait_gone "$hang" "^Пердварительный просмотр$" || fail "the X report preview stayed open"
wait_emul_doc "$docs" || fail "the X report took no document number"
say "X report taken"
sleep 1

# 7. Close the shift: the closing form, "Закрыть смену", Yes to the Z report.
# The Z report's preview, when the register shows one, is closed; the shift
# is closed once both the books and the register say so.
close_shift_form zreport-form
confirm_z_report
closed="SELECT closed FROM shifts WHERE id = $shift_id"
kkm_closed="SELECT date_close IS NOT NULL FROM shift ORDER BY id DESC LIMIT 1"
for _ in $(seq 1 $((hang / 2))); do
  preview=$(wait_window 2 "^Пердварительный просмотр$") && {
    sleep 1
    xdotool windowfocus --sync "$preview" key Escape
    wait_gone "$hang" "^Пердварительный просмотр$" || fail "the Z report preview stayed open"
  }
  wait_sql 1 "$db/cash.db" "$closed" > /dev/null && wait_sql 1 "$db/FREmul.db" "$kkm_closed" > /dev/null && break
  kill -0 "$run" 2>/dev/null || fail "the desk ended at the shift close"
done
wait_sql 1 "$db/cash.db" "$closed" > /dev/null || fail "the shift is not closed"
wait_sql 1 "$db/FREmul.db" "$kkm_closed" > /dev/null || fail "the register's shift is not closed"
say "shift $shift_id closed in cash.db and in the register"
sleep 1
shot closed
say "done"
finish 0
