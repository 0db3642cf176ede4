#!/usr/bin/env bash
# Development aid: takes one cash payment at the demo desk on a virtual screen
# and checks every step by its files. Runs scripts/run.sh -dev -DrapKN under
# Xvfb, logs in, opens the shift, picks "Демо Мобайл" in the services tree,
# fills its page, puts the payment into the queue, runs the queue (Ctrl+Enter,
# received sum, "Оплатить"), closes the register emulator's preview without
# printing and waits for the stand-in server to take the payment.
#   scripts/demo-payment.sh [output folder]
# With DEMO_REGISTER=Serialreg (scripts/demo-serialreg.sh) the desk runs on
# the Alfa-Project register simulator and the receipt is checked in the
# simulator's journal instead of the emulator's preview and database; with
# DEMO_REGISTER=Tallyhost (scripts/demo-tallyhost.sh) on the Shtrih-M driver
# stand-in, the receipt checked in its printout; with
# DEMO_REGISTER=Comreg (scripts/demo-comreg.sh) on the ATOL driver stand-in,
# the receipt checked in the stand-in's journal; with DEMO_REGISTER=Printgate
# (scripts/demo-printgate.sh) on the fiscal server plug-in, the receipt
# checked in the fiscal server stand-in's journal and on its printer. With DEMO_CARD=Dualbridge or
# DEMO_CARD=Microbridge (scripts/demo-card-dualbridge.sh,
# scripts/demo-card-microbridge.sh) the desk takes the payment by card through
# that connector and its terminal stand-in: "Банковская карта" in the
# received-sum window, the operation checked in "plastic_cards.db"; a cash
# payment comes first, and its change window, left open, must not be on
# screen while the card is charged.
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets page.png (the payment page,
# filled), queue.png (the main window with the queue), change.png (the
# received sum, typed), receipt.png (the emulator's receipt preview) and done.png.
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
sim_out="$demo/sim/gate-sim.out"
register="${DEMO_REGISTER:-Mockreg}"
journal="$demo/sim/alfa-journal.txt"
[ "$register" = Comreg ] && journal="$demo/sim/fptr10-journal.txt"
card="${DEMO_CARD:-}"
card_args=()
[ -n "$card" ] && card_args=(--card "$card")
acc="9001$(date +%H%M%S)"  # this run's account, to find its rows
main_name="Зарвекс-Кассир"


# The stand-in appends to its output across runs: this run's lines follow these.
sim_from=$(( $(cat "$sim_out" 2>/dev/null | wc -l) + 1 ))
sim_run() { tail -n "+$sim_from" "$sim_out" 2>/dev/null; }
# 1. Log in; start-up boxes get their default button.
desk_log_in --register "$register" "${card_args[@]}" -dev -DrapKN
# The stand-in's point data reach the title: the point's number, not "[0]".
wait_window "$hang" "$main_name.*\[1001\]" > /dev/null || fail "the title does not show the point's number"
say "title: $(xdotool getwindowname "$(main_window)")"
answer_start_boxes

# 2. The shift.
open_shift

# 3. and 4.: a payment of 150.00 to "Демо Мобайл" on the account given goes
# into the queue (with a second argument, the page's screenshot is taken).
queue_payment() {
  local account=$1 page
  # 3. The payments page: the second button of the tool bar under the menu bar.
  xdotool mousemove --window "$main" 158 42 click 1
  sleep 1
  # The services filter, then a double click on the one service it leaves.
  xdotool mousemove --window "$main" 120 97 click 1
  # The main window gets the keyboard focus for the filter's keys: a window
  # shown late (the change window of the cash payment) may have taken it.
  paste_text "демо мобайл" "$main_name" || fail "the services filter did not take the text"
  sleep 2
  xdotool mousemove --window "$main" 108 150 click --repeat 2 --delay 80 1

  # 4. The payment page: account, Enter, amount, Enter ("В очередь"). On a slow
  # desk the tree may be filled again under the first double click: the page
  # is modal and made once, so a second double click cannot open another.
  if ! page=$(wait_window 40 "^Параметры платежа$"); then
    say "no payment page yet, double click again"
    xdotool mousemove --window "$main" 108 150 click --repeat 2 --delay 80 1
    page=$(wait_window "$hang" "^Параметры платежа$") || fail "the payment page did not open"
  fi
  # The page's script fills the service and focuses the account once the
  # page has loaded, which may take minutes on a slow desk: the paste is
  # tried again until the account field gives it back.
  sleep 3
  paste_text "$account" "^Параметры платежа$" || fail "the account field did not take the text"
  xdotool key Return
  sleep 0.3
  paste_text 150 "^Параметры платежа$" || fail "the amount field did not take the text"
  sleep 0.5
  [ -n "${2:-}" ] && shot page
  xdotool key Return
  # The page closes once the desk has stored the payment.
  wait_gone "$hang" "^Параметры платежа$" || fail "the payment page stayed open"
  for _ in $(seq 1 "$hang"); do
    grep -rqs "Платёж в очередь: 1 $account 150" "$demo/UserData/Log/" && break
    sleep 0.5
  done
  grep -rqs "Платёж в очередь: 1 $account 150" "$demo/UserData/Log/" || fail "the page did not queue the payment"
  say "payment $account queued"
}

# A change beyond the drawer's cash (an empty drawer at the shift's start)
# is paid only when confirmed: "Да" (the default is "Нет"). The question
# comes before the received-sum dialog closes: a dialog gone without it
# asked nothing, however slowly the desk got there.
confirm_change() {
  local box=""
  for _ in $(seq 1 $((hang / 2))); do
    wait_gone 1 "^Рассчет сдачи$" && return 0
    box=$(wait_window 2 "^Внимание$") && break
  done
  [ -n "$box" ] || fail "the received-sum dialog stayed open without a question"
  sleep 0.3
  xdotool windowfocus --sync "$box" key shift+Tab space
  wait_gone "$hang" "^Внимание$" || fail "the change question stayed"
}

# A card day takes a cash payment first (200.00 for 150.00, change 50.00)
# and leaves its change window open, as a busy cashier does: while the card
# is charged, that window must not show this other payment's figures.
if [ -n "$card" ]; then
  cash_acc="8001$(date +%H%M%S)"
  queue_payment "$cash_acc"
  xdotool windowfocus --sync "$main" key ctrl+Return
  change=$(wait_window "$hang" "^Рассчет сдачи$") || fail "no received-sum dialog for the cash payment"
  sleep 1
  xdotool windowfocus --sync "$change" key shift+Tab
  sleep 0.3
  xdotool key Home
  sleep 0.3
  xdotool key Tab
  xdotool type --delay 40 "200"
  xdotool key Return
  confirm_change
  if [ "$register" = Mockreg ]; then
    preview=$(wait_window "$hang" "^Пердварительный просмотр$") || fail "no receipt preview of the cash payment"
    sleep 1
    xdotool windowfocus --sync "$preview" key Escape
  fi
  wait_sql "$hang" "$db/payments.db" "SELECT id FROM payments WHERE acc = '$cash_acc' AND server_status <> -100" \
    > /dev/null || fail "the cash payment $cash_acc was not finished"
  wait_window "$hang" "^Сдача$" > /dev/null || fail "no change window after the cash payment"
  say "cash payment $cash_acc paid, its change window left open"
fi

queue_payment "$acc" shot
sleep 1
shot queue

fiscalsrv_journal="$demo/sim/fiscalsrv-journal.txt"
fiscalsrv_before=$(line_count "$fiscalsrv_journal")
printgate_lines="$demo/sim/printgate-printer.txt"
printgate_before=$(count_lines '^ИТОГ =' "$printgate_lines")
reg_before=$(sqlite3 -readonly "$db/FREmul.db" "SELECT COUNT(*) FROM registration" 2>/dev/null || echo 0)
closes_before=$(count_lines '^31 0' "$journal")
receipts_before=$(count_lines ' receipt SELL ' "$journal")
printout="$demo/sim/drvfr-journal.txt"
printed_before=$(count_lines '^ОПЛАТА ' "$printout")
cash_before=$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM cash")
cards="$db/plastic_cards.db"
# Read-only: the probe must not lay out the file before the card plug-in does.
cards_before=$(sqlite3 -readonly "$cards" "SELECT COALESCE(MAX(id), 0) FROM payments" 2>/dev/null || echo 0)

# 5. The queue run: Ctrl+Enter, the received sum (200, change 50), "Оплатить" (Enter).
xdotool windowfocus --sync "$main" key ctrl+Return
change=$(wait_window "$hang" "^Рассчет сдачи$") || fail "no received-sum dialog"
sleep 1
# The received sum has the focus; Shift+Tab reaches the means list.
if [ -z "$card" ] && [ "$(sqlite3 "$db/cash.db" "SELECT COUNT(*) FROM cash_means")" = 1 ]; then
  # Cash, the only means, is chosen: the sum is typed right away.
  xdotool windowfocus --sync "$change"
  xdotool type --delay 40 "200"
  sleep 0.3
  shot change
  xdotool key Return
  confirm_change
elif [ -z "$card" ]; then
  # Home picks cash, the first means, also when a card run added a second one.
  xdotool windowfocus --sync "$change" key shift+Tab
  sleep 0.3
  xdotool key Home
  sleep 0.3
  xdotool key Tab
  xdotool type --delay 40 "200"
  xdotool key Return
  confirm_change
else
  # The means are in id order: cash, then "Банковская карта", the last; none
  # is chosen without a default means, so Down twice picks the card, which
  # fills the received sum itself. Return presses "Оплатить".
  xdotool windowfocus --sync "$change" key shift+Tab
  sleep 0.3
  xdotool key Down
  sleep 0.3
  xdotool key Down
  sleep 0.5
  xdotool key Tab
  sleep 0.5
  xdotool key Return
fi

# 6. The register emulator's preview: shot, then "Без печати" (Escape). The
# simulator prints nothing to see: its journal shows the receipt (step 7).
if [ "$register" = Mockreg ] && [ -z "$card" ]; then
  preview=$(wait_window "$hang" "^Пердварительный просмотр$") || fail "no receipt preview"
  sleep 1
  shot receipt
  xdotool windowfocus --sync "$preview" key Escape
elif [ "$register" = Mockreg ]; then
  # A card payment prints the terminal's slips besides the receipt: every
  # preview is closed until the payment leaves -100 (its row is stored
  # before the charge; the terminal's waits can take seconds between
  # commands).
  # Until the first slip is closed the card is being charged: the cash
  # payment's change window must not be on screen meanwhile.
  previews=0
  for _ in $(seq 1 "$hang"); do
    if [ "$previews" = 0 ] && xdotool search --onlyvisible --name "^Сдача$" > /dev/null 2>&1; then
      fail "the change window of the cash payment is on screen while the card is charged"
    fi
    preview=$(first_window "^Пердварительный просмотр$")
    if [ -n "$preview" ]; then
      sleep 1
      previews=$((previews + 1))
      shot "receipt$previews"
      xdotool windowfocus --sync "$preview" key Escape
      sleep 1
      continue
    fi
    [ -n "$(sqlite3 "$db/payments.db" "SELECT id FROM payments WHERE acc = '$acc' AND server_status <> -100" 2>/dev/null)" ] && break
    kill -0 "$run" 2>/dev/null || fail "the workstation stopped"
    sleep 0.5
  done
  [ "$previews" -gt 0 ] || fail "no receipt preview"
  say "$previews previews closed"
fi

# 7. The records: payment, receipt in the emulator's database, cash.
row=$(wait_sql "$hang" "$db/payments.db" "SELECT id || ' ' || receipt FROM payments WHERE acc = '$acc'") ||
  fail "no payment row for $acc"
pay_id=${row%% *}
say "payments.db: id $pay_id, receipt ${row#* }"
if [ "$register" = Mockreg ]; then
  wait_sql "$hang" "$db/FREmul.db" "SELECT COUNT(*) > $reg_before FROM registration" > /dev/null ||
    fail "no receipt in the emulator's database"
  say "FREmul.db: $(sqlite3 "$db/FREmul.db" "SELECT amount || ' at ' || time FROM registration ORDER BY rowid DESC LIMIT 1")"
elif [ "$register" = Tallyhost ]; then
  # The driver stand-in's printout: a closed sale receipt with the item and
  # its payment. The stand-in may be writing it: read again until its last
  # line ("ФД") is there, the payment's line before it whole.
  for _ in $(seq 1 "$hang"); do
    receipt=$(awk -v n="$printed_before" '/^---- КАССОВЫЙ ЧЕК/ { c++ } c > n' "$printout" 2>/dev/null)
    grep -q '^ФД ' <<< "$receipt" && break
    sleep 0.5
  done
  grep -q '^---- КАССОВЫЙ ЧЕК ПРИХОД' <<< "$receipt" || fail "no sale receipt on the Shtrih-M stand-in"
  grep -q '1 x 150.00 = 150.00' <<< "$receipt" || fail "no item of 150.00 on the Shtrih-M stand-in"
  grep -q '^ОПЛАТА 150.00' <<< "$receipt" || fail "no payment of 150.00 on the Shtrih-M stand-in"
  say "drvfr-journal: $(echo "$receipt" | grep '^ФД ' | tail -1)"
elif [ "$register" = Printgate ]; then
  # The fiscal server stand-in took the receipt; its printer printed it as rendered.
  for _ in $(seq 1 "$hang"); do
    [ "$(count_lines '^ИТОГ =' "$printgate_lines")" -gt "$printgate_before" ] && break
    sleep 0.5
  done
  receipt=$(tail -n +"$((fiscalsrv_before + 1))" "$fiscalsrv_journal" 2>/dev/null | grep '"func":"CloseCheck"' | tail -1)
  [ -n "$receipt" ] || fail "no receipt reached the fiscal server stand-in"
  grep -Eq '"price":150(\.0)?[,}]' <<< "$receipt" || fail "the receipt on the fiscal server stand-in is not of 150.00: $receipt"
  [ "$(count_lines '^ИТОГ =' "$printgate_lines")" -gt "$printgate_before" ] ||
    fail "the rendered receipt was not printed"
  grep -q '^ИТОГ =150.00' "$printgate_lines" || fail "the printed receipt is not of 150.00"
  say "fiscalsrv-journal: $receipt"
  say "printgate-printer: $(grep '^ИТОГ =' "$printgate_lines" | tail -1)"
elif [ "$register" = Comreg ]; then
  # The stand-in's journal: a sale of 150.00 paid 200.00 in cash, change 50.00.
  for _ in $(seq 1 "$hang"); do
    [ "$(count_lines ' receipt SELL ' "$journal")" -gt "$receipts_before" ] && break
    sleep 0.5
  done
  receipt=$(grep ' receipt SELL ' "$journal" 2>/dev/null | tail -1)
  [ "$(count_lines ' receipt SELL ' "$journal")" -gt "$receipts_before" ] ||
    fail "no sale receipt closed on the ATOL driver stand-in"
  grep -q 'total=150.00 ' <<< "$receipt" || fail "the receipt on the ATOL driver stand-in is not of 150.00: $receipt"
  say "fptr10-journal: $receipt"
else
  # The simulator's journal: a sale opened (30 with type 2), the item, the cash payment, the close.
  for _ in $(seq 1 "$hang"); do
    [ "$(count_lines '^31 0' "$journal")" -gt "$closes_before" ] && break
    sleep 0.5
  done
  receipt=$(awk -v n="$closes_before" '/^31 0/ { c++ } c >= n' "$journal")
  grep -q '^30 0 | 2 | 1 |' <<< "$receipt" || fail "no sale receipt opened on the register simulator"
  grep -q '^42 0 | .* | 150.00 |' <<< "$receipt" || fail "no item of 150.00 on the register simulator"
  grep -q '^47 0 | 0 | 150.00' <<< "$receipt" || fail "no cash payment of 150.00 on the register simulator"
  [ "$(count_lines '^31 0' "$journal")" -gt "$closes_before" ] || fail "the receipt was not closed on the register simulator"
  say "alfa-journal: $(echo "$receipt" | grep '^42 0' | tail -1)"
fi
wait_sql "$hang" "$db/cash.db" "SELECT COUNT(*) > $cash_before FROM cash" > /dev/null || fail "no cash row"
say "cash.db: $(sqlite3 "$db/cash.db" "SELECT amount || ' on account ' || account || ' by means ' || mean FROM cash ORDER BY rowid DESC LIMIT 1")"
if [ -n "$card" ]; then
  # The terminal's operation: approved (status 1), the card number masked.
  op=$(wait_sql "$hang" "$cards" \
    "SELECT id || '|' || amount || '|' || PAN || '|' || oper_code FROM payments WHERE id > $cards_before AND status = 1 ORDER BY id DESC LIMIT 1") ||
    fail "no approved card operation in plastic_cards.db"
  IFS='|' read -r op_id op_amount op_pan op_code <<< "$op"
  say "plastic_cards.db: id $op_id, amount $op_amount, card $op_pan, operation $op_code"
  case "$op_amount" in 150|150.0|150.00|15000) ;; *) fail "the card operation is not of 150.00: $op_amount" ;; esac
  [[ "$op_pan" =~ [0-9]{13} ]] && fail "the card number is stored unmasked: $op_pan"
  [ "$(sqlite3 "$db/cash.db" "SELECT mean FROM cash ORDER BY rowid DESC LIMIT 1")" = 2 ] ||
    fail "the payment was not recorded by card in cash.db"
fi

# 8. The upload: the row leaves the status -10 and the stand-in reports the payment.
status=$(wait_sql "$hang" "$db/payments.db" \
  "SELECT server_status || ' ' || server_id FROM payments WHERE id = '$pay_id' AND server_status <> -10") ||
  fail "the payment was not sent (status $(sqlite3 "$db/payments.db" "SELECT server_status FROM payments WHERE id = '$pay_id'"))"
say "payments.db: status ${status%% *}, server id ${status#* }"
# gate-sim reports what it accepted every 200 ms (a loaded machine may take
# seconds).
for _ in $(seq 1 "$hang"); do grep -q "pays: id=$pay_id " <<< "$(sim_run)" && break; sleep 0.5; done
grep -q "pays: id=$pay_id " <<< "$(sim_run)" || fail "gate-sim did not report the payment"
say "$(sim_run | grep "pays: id=$pay_id ")"
# The stand-in keeps the payment and its server id for its next start.
for _ in $(seq 1 "$hang"); do grep -q "\"$pay_id\"" "$demo/sim/state.json" 2>/dev/null && break; sleep 0.5; done
grep -q "\"$pay_id\"" "$demo/sim/state.json" 2>/dev/null || fail "gate-sim did not keep the payment in its state"
# Every request of the desk kept the protocol.
if grep -q "gate-sim: violation:" <<< "$(sim_run)"; then
  sim_run | grep "gate-sim: violation:" >&2
  fail "the desk sent requests that break the protocol"
fi
# What the desk created (databases, flags, support files, folders) is its
# owner's only; run.sh brought what an earlier run left to the same. The log
# files keep the logger's own mode (owner and group).
loose=$(find "$demo/UserData" ! -type l -perm /077 ! \( -type f \( -name '*.log' -o -name '*.cry2' \) -perm 0640 \) \
  2>/dev/null | sed -n 1,5p)
[ -z "$loose" ] || fail "files of the desk that others may read: $(echo $loose)"
# The change window's "Закрыть" (enabled once the receipts are printed).
help=$(wait_window 4 "^Сдача$") && xdotool mousemove --window "$help" 160 228 click 1
sleep 1
shot done
say "done"
finish 0
