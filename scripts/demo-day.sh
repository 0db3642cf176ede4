#!/usr/bin/env bash
# Development aid: a cashier's whole day at the demo desk on a virtual screen,
# on the register given by --register (Mockreg, Serialreg, Tallyhost, Comreg;
# default Mockreg), every figure compared across the documents at the end.
#   scripts/demo-day.sh [--register NAME] [output folder]
# Runs scripts/run.sh --register NAME -dev -DrapKN under Xvfb, logs in, opens
# the shift, puts 1000.00 into the till and takes 300.00 out, takes five cash
# payments with change (the second first with a sum below the amount due),
# prints a receipt copy of the first and cancels it, takes an X report and
# closes the shift with the Z report, then exports the shift's Z report from
# the reports tab. Takings 2185.06, cash in/out 1000.00/300.00 and the drawer
# 2885.06 must agree across the shift page (the "Cash" log), the closing
# form, the Z report's PDF, the register (its own figures and its stand-in's
# record) and the databases.
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets change.png
# (the received sum after the refused one), close.png (the closing form),
# zreport.png (the report's preview) and the PDF.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/demo-lib.sh"

if ! on_virtual_screen; then
  register=Mockreg
  if [ "${1:-}" = --register ]; then
    register=${2:?"--register needs a name"}
    shift 2
  fi
  case "$register" in Mockreg|Serialreg|Tallyhost|Comreg) ;; *) say "no day on $register" >&2; exit 2 ;; esac
  bash "$root/scripts/install-deps.sh"
  rerun_on_virtual_screen "$(shots_folder "${1:-}")" DEMO_REGISTER="$register"
  exit $?
fi

# On the virtual screen from here on.
set +e
set -u
cd "$root"
register="$DEMO_REGISTER"
main_name="Зарвекс-Кассир"
tag="$(date +%H%M%S)"
# The day's payments: amount and the sum handed over.
amounts=(150.00 230.50 99.99 1150.00 704.57)
handed=(200 300 100 1200 800)

say_name="demo-day[$register]"
failed_shot="failed-$register"
# Mockreg shows each register document in its preview: closed without printing.
close_emul_preview() {
  [ "$register" = Mockreg ] || return 0
  local preview
  preview=$(wait_window "$hang" "^Пердварительный просмотр$") || return 1
  sleep 1
  xdotool windowfocus --sync "$preview" key Escape
  wait_gone "$hang" "^Пердварительный просмотр$" || return 1
  sleep 1
}
# Money as digits and one "." (thousands separators and "руб." dropped).
num() { printf '%s' "$1" | sed 's/\xc2\xa0//g; s/[^0-9.,-]//g; s/,/./g; s/\.$//'; }
same() { [ "$(printf '%.2f' "$(num "$1")")" = "$(printf '%.2f' "$(num "$2")")" ]; }
declare -a table=()
expect() {  # where, what, the figure seen, the figure due
  table+=("$(printf '%-28s %-22s %12s' "$1" "$2" "$(num "$3")")")
  same "$3" "$4" || fail "$1: $2 is \"$3\", not $4"
}

run_log="$DEMO_OUT/demo-day-$register-run.log"
# 1. Log in; boxes of the start get their default button.
desk_log_in --register "$register" -dev -DrapKN
answer_start_boxes

# 2. A shift of the day's own.
open_shift --new

# 3. Cash in 1000.00 and out 300.00 on account 408, both through the register.
encash_account() { sqlite3 "$db/cash.db" "SELECT account FROM encash WHERE shift_id = $shift_id AND encash_type = $1"; }
click 290 106
encash "Внесение денег в кассу" 408 1000
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) FROM encash WHERE shift_id = $shift_id AND encash_type = 1" > /dev/null ||
  fail "no cash-in row"
[ "$(encash_account 1)" = 408 ] || fail "the cash-in went on account $(encash_account 1), not 408"
click 416 106
encash "Выплата денег из кассы" 408 300
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) FROM encash WHERE shift_id = $shift_id AND encash_type = 2" > /dev/null ||
  fail "no payout row"
[ "$(encash_account 2)" = 408 ] || fail "the payout went on account $(encash_account 2), not 408"
say "cash in 1000.00, out 300.00"

# 4. Five payments, each with change. The service is opened from the tree
# with Enter; the second payment's first sum is below the amount due.
xdotool mousemove --window "$main" 158 42 click 1
sleep 1
xdotool mousemove --window "$main" 120 97 click 1
paste_text "демо мобайл" || fail "the services filter did not take the text"
sleep 2
for i in 0 1 2 3 4; do
  acc="77$tag$i"
  xdotool mousemove --window "$main" 108 150 click 1
  sleep 0.5
  xdotool key Return
  page=$(wait_window "$hang" "^Параметры платежа$") || fail "Enter on the service opened no payment page"
  sleep 3
  paste_text "$acc" "^Параметры платежа$" || fail "the account field did not take the text"
  xdotool key Return
  sleep 0.3
  paste_text "${amounts[$i]}" "^Параметры платежа$" || fail "the amount field did not take the text"
  sleep 0.5
  xdotool key Return
  wait_gone "$hang" "^Параметры платежа$" || fail "the payment page stayed open"
  sleep 1
  xdotool windowfocus --sync "$main" key ctrl+Return
  change=$(wait_window "$hang" "^Рассчет сдачи$") || fail "no received-sum dialog"
  sleep 1
  xdotool windowfocus --sync "$change"
  if [ "$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM cash_means")" != 1 ]; then
    xdotool key shift+Tab Home Tab
    sleep 0.3
  fi
  if [ "$i" = 1 ]; then
    xdotool type --delay 40 "100"
    xdotool key Return
    warning=$(wait_window "$hang" "^Внимание$") || fail "a sum below the amount due was taken"
    sleep 0.5
    xdotool windowfocus --sync "$warning" key Return
    wait_gone "$hang" "^Внимание$" || fail "the warning stayed"
    sleep 0.5
    xdotool windowfocus --sync "$change"
  fi
  # The refused sum is selected: the new one replaces it.
  xdotool type --delay 40 "${handed[$i]}"
  sleep 0.5
  [ "$i" = 1 ] && shot change
  xdotool key Return
  wait_gone "$hang" "^Рассчет сдачи$" || fail "the received-sum dialog stayed open (payment $((i + 1)))"
  close_emul_preview || fail "no receipt preview (payment $((i + 1)))"
  row=$(wait_sql "$hang" "$db/payments.db" \
    "SELECT id FROM payments WHERE acc = '$acc' AND server_status IN (-10, 10)") || fail "payment $acc not stored"
  help=$(wait_window 10 "^Сдача$") && { xdotool mousemove --window "$help" 160 228 click 1; sleep 0.5; }
  say "payment $((i + 1)): ${amounts[$i]}, handed ${handed[$i]}"
done
pays=$(sqlite3 "$db/payments.db" "SELECT COUNT(*) FROM payments WHERE shift_id = $shift_id AND acc LIKE '77$tag%'")
[ "$pays" = 5 ] || fail "$pays payments stored instead of 5"

# 5. The first payment, once the server took it: its receipt copy, then its cancel.
first="77${tag}0"
wait_sql "$hang" "$db/payments.db" "SELECT COUNT(*) FROM payments WHERE acc = '$first' AND server_status = 10" > /dev/null ||
  fail "the server did not take the first payment"
wait_sql "$hang" "$db/payments.db" "SELECT is_final FROM payments_statuses WHERE status = 10" > /dev/null ||
  fail "no payment statuses from the server"
xdotool mousemove --window "$main" 364 42 click 1
sleep 2
xdotool mousemove --window "$main" 500 145 click 1
paste_text "$first" || fail "the account filter did not take the text"
xdotool key Return
sleep 2
xdotool mousemove --window "$main" 60 257 click 1
sleep 0.5
xdotool click 3
sleep 1
xdotool key Down Return
close_emul_preview || fail "no preview of the receipt copy"
sleep 2
say "receipt copy printed"
xdotool mousemove --window "$main" 60 257 click 3
sleep 1
xdotool key Down Down Down Down Return
question=$(wait_window "$hang" "^Отмена платежа$") || fail "no cancel question"
sleep 0.5
xdotool windowfocus --sync "$question" key shift+Tab space
close_emul_preview || fail "no preview of the return receipt"
wait_sql "$hang" "$db/payments.db" "SELECT COUNT(*) FROM payments WHERE server_status = -105 AND shift_id = $shift_id" \
  > /dev/null || fail "no cancellation row"
say "payment $first cancelled"

# 6. X report from the shift page.
xdotool mousemove --window "$main" 52 42 click 1
sleep 1
click 105 134
close_emul_preview || fail "no X report preview"
sleep 2
say "X report taken"

# 7. Close the shift: "Закрыть смену", Yes to the Z report.
close_shift_form close
confirm_z_report
close_emul_preview
wait_sql "$hang" "$db/cash.db" "SELECT closed FROM shifts WHERE id = $shift_id" > /dev/null || fail "the shift is not closed"
say "shift $shift_id closed"
sleep 2

# 8. The shift's Z report from the reports tab, exported as PDF; Escape closes it.
xdotool mousemove --window "$main" 262 42 click 1
sleep 1
xdotool mousemove --window "$main" 120 124 click 1
sleep 3
xdotool mousemove --window "$main" 400 202 click 1
sleep 0.5
xdotool key ctrl+End
sleep 0.5
xdotool key Menu
sleep 1
xdotool key Down Down Down Return
preview=$(wait_window "$hang" "^Z-отчет $shift_id/") || fail "no Z report preview"
sleep 2
shot zreport
pdf="$DEMO_OUT/day-$register-zreport-$shift_id.pdf"
rm -f "$pdf"
xdotool windowfocus --sync "$preview"
xdotool mousemove --window "$preview" 277 22 click 1
dialog=$(wait_window "$hang" "^Экспорт отчета$") || fail "no export dialog"
sleep 1
xdotool windowfocus --sync "$dialog" key ctrl+a
xdotool type --delay 20 "$pdf"
xdotool key Return
for _ in $(seq 1 "$hang"); do [ -s "$pdf" ] && break; sleep 0.5; done
[ -s "$pdf" ] || fail "the PDF was not exported"
xdotool windowfocus --sync "$preview" key Escape
wait_gone "$hang" "^Z-отчет $shift_id/" || fail "Escape did not close the preview"

# 9. Every figure.
takings=2185.06; cash_in=1000.00; cash_out=300.00; drawer=2885.06
log_dir="$demo/UserData/Log"
cash_line=$(grep -rh "Сумма за смену" "$log_dir" 2>/dev/null | grep -v "БД \[0\.00" | tail -1)
[ -n "$cash_line" ] || fail "no shift figures in the log \"Cash\""
form_line=$(grep -rh "\[ZReportForm\] Принято по БД" "$log_dir" 2>/dev/null | tail -1)
[ -n "$form_line" ] || fail "no figures of the closing form in the log"
field() { printf '%s' "$1" | sed -n "s/.*$2 \[\([^]]*\)\].*/\1/p"; }
form_field() { printf '%s' "$form_line" | sed -n "s/.*$1 \([-0-9. ]*\) руб\..*/\1/p"; }
pdf_text=$(pdftotext -layout -enc UTF-8 "$pdf" - 2>/dev/null)

expect "payments.db" "takings" "$(sqlite3 "$db/payments.db" "SELECT printf('%.2f', SUM(amount_pl)) FROM payments WHERE shift_id = $shift_id")" $takings
expect "cash.db" "takings" "$(sqlite3 "$db/cash.db" "SELECT printf('%.2f', SUM(amount)) FROM shifts_amount WHERE shift_id = $shift_id")" $takings
expect "cash.db" "drawer" "$(sqlite3 "$db/cash.db" "SELECT printf('%.2f', SUM(cash_summ_end)) FROM shifts_amount WHERE shift_id = $shift_id")" $drawer
expect "cash.db" "cash in" "$(sqlite3 "$db/cash.db" "SELECT printf('%.2f', SUM(ABS(amount))) FROM encash WHERE shift_id = $shift_id AND encash_type = 1")" $cash_in
expect "cash.db" "cash out" "$(sqlite3 "$db/cash.db" "SELECT printf('%.2f', SUM(ABS(amount))) FROM encash WHERE shift_id = $shift_id AND encash_type = 2")" $cash_out
expect "shift page" "takings, books" "$(printf '%s' "$cash_line" | sed -n 's/.*Сумма за смену: БД \[\([^]]*\)\].*/\1/p')" $takings
expect "shift page" "takings, register" "$(printf '%s' "$cash_line" | sed -n 's/.*Сумма за смену: БД \[[^]]*\], ККМ \[\([^]]*\)\].*/\1/p')" $takings
expect "shift page" "drawer, books" "$(printf '%s' "$cash_line" | sed -n 's/.*Наличность: БД \[\([^]]*\)\].*/\1/p')" $drawer
expect "shift page" "drawer, register" "$(printf '%s' "$cash_line" | sed -n 's/.*Наличность: БД \[[^]]*\], ККМ \[\([^]]*\)\].*/\1/p')" $drawer
expect "closing form" "takings, books" "$(form_field "Принято по БД:")" $takings
expect "closing form" "takings, register" "$(form_field "Принято по ККМ:")" $takings
expect "closing form" "grid total" "$(printf '%s' "$form_line" | sed -n 's/.*Итого: \([-0-9.]*\).*/\1/p')" $takings
expect "closing form" "payments (with the cancel)" "$(printf '%s' "$form_line" | sed -n 's/.*Платежей: \([0-9]*\).*/\1/p')" 6
expect "Z report (PDF)" "takings" "$(printf '%s' "$pdf_text" | sed -n 's/.*Итого принято: *\([-0-9., ]*\).*/\1/p' | sed -n 1p)" $takings

# The register's stand-in: its own record of the day's documents.
sim="$demo/sim"
case "$register" in
  Mockreg)
    e="$db/FREmul.db"
    s=$(sqlite3 "$e" "SELECT MAX(id) FROM shift")
    expect "register (FREmul.db)" "takings" "$(sqlite3 "$e" "SELECT printf('%.2f', SUM(CASE WHEN type = 3 THEN -amount ELSE amount END)) FROM registration WHERE shift_id = $s")" $takings
    expect "register (FREmul.db)" "cash in" "$(sqlite3 "$e" "SELECT printf('%.2f', SUM(amount)) FROM cash WHERE shift_id = $s AND type = 1")" $cash_in
    expect "register (FREmul.db)" "cash out" "$(sqlite3 "$e" "SELECT printf('%.2f', SUM(amount)) FROM cash WHERE shift_id = $s AND type = 2")" $cash_out
    ;;
  Serialreg)
    # Receipts opened with 30 (type 2 sale, 3 its return), items 42 (quantity, price), closed 31.
    net=$(awk -F' [|] ' '/^30 0/ { t = $2 } /^42 0/ { sales[t] += $4 * $5 } END { printf "%.2f", sales[2] - sales[3] }' "$sim/alfa-journal.txt")
    expect "register (alfa journal)" "takings" "$net" $takings
    ;;
  Tallyhost)
    # Items of fiscal receipts only (a receipt copy is a non-fiscal document).
    net=$(awk '/^---- / { rec = ($0 ~ /КАССОВЫЙ ЧЕК/); ret = ($0 ~ /ВОЗВРАТ/) }
               rec && /^ *[0-9.]+ x [0-9.]+ = / { v = $NF; s += ret ? -v : v } END { printf "%.2f", s }' \
      "$sim/drvfr-journal.txt")
    expect "register (drvfr journal)" "takings" "$net" $takings
    ;;
  Comreg)
    net=$(awk '/ receipt SELL_RETURN / { match($0, /total=[0-9.]+/); s -= substr($0, RSTART + 6, RLENGTH - 6); next }
               / receipt SELL / { match($0, /total=[0-9.]+/); s += substr($0, RSTART + 6, RLENGTH - 6) }
               END { printf "%.2f", s }' "$sim/fptr10-journal.txt")
    expect "register (fptr10 journal)" "takings" "$net" $takings
    ;;
esac

if grep -q "gate-sim: violation:" "$sim/gate-sim.out" 2>/dev/null; then
  grep "gate-sim: violation:" "$sim/gate-sim.out" >&2
  fail "the desk sent requests that break the protocol"
fi
say "the day's figures (due: takings $takings, cash in $cash_in, out $cash_out, drawer $drawer):"
for line in "${table[@]}"; do say "  $line"; done
say "done"
finish 0
