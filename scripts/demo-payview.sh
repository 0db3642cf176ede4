#!/usr/bin/env bash
# Development aid: the payments view and the cancel of a payment at the demo
# desk on a virtual screen. Takes one cash payment with scripts/demo-payment.sh
# first, then starts the desk again (scripts/run.sh -dev -DrapKN under Xvfb),
# opens "Просмотр платежей", finds the payment by its account, prints
# "Копия чека" from the grid's pop-up menu and cancels the payment
# ("Отменить платеж"; the stand-in server answers 105). Checks the
# cancellation row (-105) and the payment's 105 in payments.db, the cash taken
# out in cash.db, the return receipt in the emulator's FREmul.db and the
# stand-in's record of the cancel.
#   scripts/demo-payview.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets payview.png (the payment found)
# and cancelled.png (both rows after the cancel), besides demo-payment.sh's shots.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/demo-lib.sh"

if ! on_virtual_screen; then
  out="$(shots_folder "${1:-}")"
  mkdir -p "$out"
  bash "$root/scripts/demo-payment.sh" "$out"
  rerun_on_virtual_screen "$out"
  exit $?
fi

# On the virtual screen from here on.
set +e
set -u
cd "$root"
sim_out="$demo/sim/gate-sim.out"
main_name="Зарвекс-Кассир"

failed_shot=failed-payview
# The newest preview of the register emulator, closed without printing.
close_preview() {
  local preview
  preview=$(wait_window "$hang" "^Пердварительный просмотр$") || return 1
  sleep 1
  [ -n "${1:-}" ] && shot "$1"
  xdotool windowfocus --sync "$preview" key Escape
  sleep 1
}

# The payment demo-payment.sh took: the newest one it sent.
pay=$(sqlite3 "$db/payments.db" "SELECT rowid || '|' || id || '|' || acc || '|' || server_id FROM payments \
  WHERE acc LIKE '9001%' AND server_status = 10 AND cancel_id IS NULL ORDER BY date_pay DESC, rowid DESC LIMIT 1")
[ -n "$pay" ] || { say "FAILED: no sent payment of demo-payment.sh in payments.db"; exit 1; }
IFS='|' read -r pay_rowid pay_id acc server_id <<< "$pay"
say "payment $pay_id, account $acc, server id $server_id"

# 1. Log in; boxes of the start get their default button.
desk_log_in -dev -DrapKN
answer_start_boxes
# The cancel needs an open shift (demo-payment.sh left it open).
[ "$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM shifts WHERE closed = 0")" = 1 ] || fail "no open shift"
# The server's status list marks 10 final: the cancel is offered.
wait_sql "$hang" "$db/payments.db" "SELECT is_final FROM payments_statuses WHERE status = 10" > /dev/null ||
  fail "no payment statuses from the server"

# 2. "Просмотр платежей": the fourth button of the tool bar; the account
# filter, Enter runs "Найти".
xdotool mousemove --window "$main" 364 42 click 1
sleep 2
xdotool mousemove --window "$main" "${DEMO_ACC_X:-500}" "${DEMO_ACC_Y:-145}" click 1
paste_text "$acc" || fail "the account filter did not take the text"
xdotool key Return
sleep 2
shot payview

# 3. The pop-up menu on the first row: "Копия чека" is its first item here.
reg_before=$(sqlite3 "$db/FREmul.db" "SELECT COUNT(*) FROM registration")
row_x="${DEMO_ROW_X:-60}"
row_y="${DEMO_ROW_Y:-257}"
xdotool mousemove --window "$main" "$row_x" "$row_y" click 1
sleep 0.5
xdotool click 3
sleep 1
xdotool key Down Return
close_preview copy || fail "no preview of the receipt copy"
[ "$(sqlite3 "$db/FREmul.db" "SELECT COUNT(*) FROM registration")" = "$reg_before" ] ||
  fail "the receipt copy registered a sale"
say "receipt copy printed"

# 4. "Отменить платеж": the fourth item (after both copies and the status);
# the question's default is "Нет": Shift+Tab reaches "Да".
cash_before=$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM cash")
xdotool mousemove --window "$main" "$row_x" "$row_y" click 3
sleep 1
xdotool key Down Down Down Down Return
question=$(wait_window "$hang" "^Отмена платежа$") || fail "no cancel question"
sleep 0.5
xdotool windowfocus --sync "$question" key shift+Tab space
close_preview return || fail "no preview of the return receipt"

# 5. The records.
cancel=$(wait_sql "$hang" "$db/payments.db" "SELECT rowid || '|' || amount_pl || '|' || server_id FROM payments \
  WHERE server_status = -105 AND initial_id = $pay_rowid") || fail "no cancellation row of the payment"
IFS='|' read -r cancel_rowid cancel_amount cancel_server_id <<< "$cancel"
say "payments.db: cancellation row $cancel_rowid, amount $cancel_amount, server id $cancel_server_id"
case "$cancel_amount" in -150|-150.0|-150.00) ;; *) fail "the cancellation row is not of -150.00: $cancel_amount" ;; esac
[ "$(sqlite3 "$db/payments.db" "SELECT server_status || '|' || cancel_id FROM payments WHERE id = '$pay_id'")" = "105|$cancel_rowid" ] ||
  fail "the payment is not cancelled: $(sqlite3 "$db/payments.db" "SELECT server_status, cancel_id FROM payments WHERE id = '$pay_id'")"
say "payments.db: payment $pay_id at 105, cancel_id $cancel_rowid"
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $cash_before FROM cash" > /dev/null || fail "no cash row of the cancel"
cash=$(sqlite3 "$db/cash.db" "SELECT amount || '|' || operation_type || '|' || account FROM cash ORDER BY rowid DESC LIMIT 1")
say "cash.db: $cash"
case "$cash" in -150*'|3|408') ;; *) fail "the cash of the cancel is not -150.00 of type 3 on 408: $cash" ;; esac
ret=$(sqlite3 "$db/FREmul.db" "SELECT type || '|' || amount FROM registration ORDER BY rowid DESC LIMIT 1")
say "FREmul.db: $ret"
case "$ret" in 3\|150*) ;; *) fail "no return receipt of 150.00 in the emulator's database: $ret" ;; esac
for _ in $(seq 1 "$hang"); do grep -q "cancel_pay: server_id=$server_id " "$sim_out" && break; sleep 0.5; done
grep -q "cancel_pay: server_id=$server_id " "$sim_out" || fail "gate-sim did not report the cancel"
say "$(grep "cancel_pay: server_id=$server_id " "$sim_out" | tail -1)"
if grep -q "gate-sim: violation:" "$sim_out"; then
  grep "gate-sim: violation:" "$sim_out" >&2
  fail "the desk sent requests that break the protocol"
fi
sleep 1
shot cancelled
say "done"
finish 0
