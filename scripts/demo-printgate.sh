#!/usr/bin/env bash
# Development aid: a day at the demo desk on the fiscal server plug-in
# (scripts/run.sh --register Printgate), each step checked by its files.
# First one cash payment, checked step by step by scripts/demo-payment.sh:
# the receipt in the fiscal server stand-in's journal and its rendered lines
# on the stand-in printer (demo/sim/printgate-printer.txt). Then, after a
# restart, the shift on a virtual screen: a cash-in of 500.00 on account 408,
# the X report and the shift close. The fiscal server keeps the shift, so
# each of these tells the cashier so in one box "Фискальный сервер" (its text
# checked in the log) and makes no document. Then the records: the shift
# closed with the register's figures as the server's shift holds them (the
# books' own without account "406", never 0), the payments numbered as the
# plug-in numbered their receipts, every printed line without "?", and the
# stand-in's own record: no violation (a receipt delivered twice among them)
# in demo/sim/fiscalsrv-violations.txt.
#   scripts/demo-printgate.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets, besides
# demo-payment.sh's shots, cash-in.png, x-report.png and close.png (the boxes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/demo-lib.sh"

if ! on_virtual_screen; then
  violations="$demo/sim/fiscalsrv-violations.txt"
  printed="$demo/sim/printgate-printer.txt"
  before=$(line_count "$violations")
  printed_before=$(line_count "$printed")
  DEMO_REGISTER=Printgate bash "$root/scripts/demo-payment.sh" "$@"
  rerun_on_virtual_screen "$(shots_folder "${1:-}")" DEMO_PRINTED_FROM=$((printed_before + 1))
  after=$(line_count "$violations")
  if [ "$after" -gt "$before" ]; then
    say "the fiscal server stand-in recorded violations:" >&2
    tail -n +"$((before + 1))" "$violations" >&2
    exit 1
  fi
  say "no violation recorded by the fiscal server stand-in"
  exit 0
fi

# On the virtual screen from here on: the shift after the payment.
set +e
set -u
cd "$root"
main_name="Зарвекс-Кассир"
printed="$demo/sim/printgate-printer.txt"
journal="$demo/sim/fiscalsrv-journal.txt"
logs="$demo/UserData/Log/"

# The box "Фискальный сервер": its text (the log has every such box on one
# line) must hold the given words, on a line written since mark_boxes; a
# shot, then its "OK" (Enter).
box_lines() { grep -rhF "[Фискальный сервер] " "$logs" 2>/dev/null; }
mark_boxes() { boxes_before=$(box_lines | wc -l); }
server_box() {
  local words=$1 picture=$2 w text
  w=$(wait_window "$hang" "^Фискальный сервер$") || fail "no box \"Фискальный сервер\" ($picture)"
  sleep 0.5
  shot "$picture"
  for _ in $(seq 1 "$hang"); do
    [ "$(box_lines | wc -l)" -gt "$boxes_before" ] && break
    sleep 0.5
  done
  text=$(box_lines | tail -n +"$((boxes_before + 1))" | sed 's/.*\[Фискальный сервер\] //')
  [ "$(echo "$text" | grep -c .)" = 1 ] || fail "not one box ($picture): $text"
  [[ "$text" == *"$words"* ]] || fail "the box ($picture) does not say \"$words\": $text"
  say "box: $text"
  xdotool windowfocus --sync "$w" key Return
  wait_gone "$hang" "^Фискальный сервер$" || fail "the box ($picture) stayed open"
}
# No document: the fiscal server took nothing more and the printer printed nothing.
no_document() {
  sleep 1
  [ "$(line_count "$journal")" = "$1" ] || fail "$3 reached the fiscal server"
  [ "$(line_count "$printed")" = "$2" ] || fail "$3 printed something"
}

# 1. Log in; start-up boxes get their default button.
desk_log_in --register Printgate -dev -DrapKN
answer_start_boxes

# 2. The shift the payment opened.
open_shift

# 3. Cash-in 500.00 on 408 ("Внесение в кассу" on the shift page).
rows=$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM encash")
docs=$(line_count "$journal"); lines=$(line_count "$printed")
mark_boxes
click 290 106
encash "Внесение денег в кассу" 408 500
server_box "Внесение 500.00 руб. записано в кассе. Смену и отчёты ведёт фискальный сервер." cash-in
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $rows FROM encash" > /dev/null || fail "no cash-in row"
account=$(sqlite3 "$db/cash.db" "SELECT account FROM encash ORDER BY rowid DESC LIMIT 1")
[ "$account" = 408 ] || fail "the cash-in went on account $account, not 408"
no_document "$docs" "$lines" "the cash-in"
say "cash.db: $(sqlite3 "$db/cash.db" "SELECT account || ' ' || amount || ' -> ' || cash_summ_end || ', register ' || cash_summ_end_kkm FROM encash ORDER BY rowid DESC LIMIT 1")"

# 4. X report ("Снять X-отчет (без гашения)").
mark_boxes
click 105 134
server_box "Смену и отчёты ведёт фискальный сервер. X-отчёт на этой кассе не печатается" x-report
no_document "$docs" "$lines" "the X report"

# 5. The close: the closing form, "Закрыть смену"; the box instead of the Z question.
mark_boxes
close_shift_form
server_box "Смену и отчёты ведёт фискальный сервер. Z-отчёт на этой кассе не снимается" close
wait_sql "$hang" "$db/cash.db" "SELECT closed FROM shifts WHERE id = $shift_id" > /dev/null || fail "the shift is not closed"
no_document "$docs" "$lines" "the close"
say "shift $shift_id closed"

# 6. The stored register figures: the books' own without account 406, not 0.
figures() { sqlite3 "$db/cash.db" "SELECT printf('%.2f', $1) FROM $2"; }
books_amount=$(figures "IFNULL(SUM(amount), 0)" "shifts_amount WHERE shift_id = $shift_id AND account <> '406'")
books_cash=$(figures "IFNULL(SUM(cash_summ_end), 0)" "shifts_amount WHERE shift_id = $shift_id AND account <> '406'")
kkm_amount=$(figures amount_kkm "shifts WHERE id = $shift_id")
kkm_cash=$(figures cash_summ_end_kkm "shifts WHERE id = $shift_id")
say "shifts: register takings $kkm_amount, drawer $kkm_cash; books $books_amount, $books_cash"
[ "$kkm_amount" = "$books_amount" ] || fail "shifts.amount_kkm $kkm_amount, the books hold $books_amount"
[ "$kkm_cash" = "$books_cash" ] || fail "shifts.cash_summ_end_kkm $kkm_cash, the books hold $books_cash"
[ "$kkm_amount" != 0.00 ] && [ "$kkm_cash" != 0.00 ] || fail "the register's figures are stored as 0"
# The cash-in's row keeps the drawer after it (the shift's last cash movement).
encash_kkm=$(figures cash_summ_end_kkm "encash WHERE shift_id = $shift_id ORDER BY rowid DESC LIMIT 1")
[ "$encash_kkm" = "$books_cash" ] || fail "encash.cash_summ_end_kkm $encash_kkm, the drawer after it holds $books_cash"

# 7. Every payment of the shift on its own receipt number, as the plug-in numbered it.
pays=$(sqlite3 "$db/payments.db" "SELECT id || ' ' || kkm_receipt FROM payments WHERE shift_id = $shift_id")
[ -n "$pays" ] || fail "no payment in shift $shift_id"
while read -r pay number; do
  [ "${number:-0}" -gt 0 ] 2>/dev/null || fail "payment $pay has receipt number '$number'"
  [ "$(sqlite3 "$db/Printgate.db" "SELECT COUNT(*) FROM doc_counter WHERE doc_number = $number")" = 1 ] ||
    fail "payment $pay: receipt $number is not in Printgate.db"
  say "payment $pay on receipt $number"
done <<< "$pays"

# 8. The printed lines of this day: every character printable.
day_lines=$(tail -n +"${DEMO_PRINTED_FROM:-1}" "$printed" 2>/dev/null)
[ -n "$day_lines" ] || fail "nothing was printed today"
if grep -q '?' <<< "$day_lines"; then
  echo "$day_lines" | grep '?' >&2
  fail "printed lines with \"?\""
fi
grep -qF '"Демо Мобайл"' <<< "$day_lines" || fail "the provider's name is not on the receipt"
say "printed: $(echo "$day_lines" | grep -F 'Демо Мобайл' | tail -1)"

sleep 1
shot closed
say "done"
finish 0
