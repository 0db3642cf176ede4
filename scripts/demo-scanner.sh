#!/usr/bin/env bash
# Development aid: the barcode scanner at the demo desk on a virtual screen.
# Runs scripts/run.sh --scanner -dev -DrapKN under Xvfb (the scanner stand-in
# on a pseudo-terminal is the desk's serial scanner), logs in, opens the
# shift, goes to the payments page, adds "Демо Мобайл" to the favourites with
# the shortcut F2, opens its page with F2 and queues a payment there, then
# scans a payment QR code of "Демо ЖКХ": its page opens with the payer's
# account (the last six digits of the code's) and the sum, and "В очередь"
# queues it.
#   scripts/demo-scanner.sh [output folder]
# The folder ($TILLPOST_DEMO_DIR/shots, else build/demo/shots) gets favourites.png (the favourites
# tab with the new button) and qr.png (the page the QR code opened).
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
logs="$demo/UserData/Log"
scanner_in="$demo/sim/scanner-in"
main_name="Зарвекс-Кассир"
# This run's payer account: the code carries a longer one, the service keeps
# its last six digits.
acc6="$(date +%H%M%S)"
qr="ST00012|Name=МУП «Демо ЖКХ»|PersonalAcc=40702810900000000003|BankName=ПАО Демо Банк|BIC=044525225|CorrespAcc=30101810400000000225|PayeeINN=7701000003|PersAcc=7700$acc6|Sum=123450|Purpose=Квартплата"

# Waits up to $1 half-seconds for the text $2 in the desk's logs.
wait_log() {
  for _ in $(seq 1 "$1"); do
    grep -rqsF -- "$2" "$logs/" && return 0
    sleep 0.5
  done
  return 1
}

# Prints the text of the field with the keyboard focus, copied (Ctrl+A,
# Ctrl+C) while the clipboard is served by an xclip of our own: the copy
# taking the clipboard over is the sign it is done. Fails when none comes
# within 10 s (a page not yet loaded, an empty field, copy nothing).
field_text() {
  local server
  printf '%s' "-" | xclip -selection clipboard -i -quiet > /dev/null 2>&1 &
  server=$!
  for _ in $(seq 1 50); do
    [ "$(xclip -selection clipboard -o 2>/dev/null)" = "-" ] && break
    sleep 0.1
  done
  xdotool key --clearmodifiers ctrl+a ctrl+c
  for _ in $(seq 1 50); do
    kill -0 "$server" 2> /dev/null || break
    sleep 0.2
  done
  if kill -0 "$server" 2> /dev/null; then
    kill "$server" 2> /dev/null
    wait "$server" 2> /dev/null
    return 1
  fi
  wait "$server" 2> /dev/null
  xclip -selection clipboard -o 2>/dev/null
}

# 1. Log in; start-up boxes get their default button.
desk_log_in --scanner -dev -DrapKN
say "the scanner: $(cat "$demo/sim/scanner-port")"
answer_start_boxes

# 2. The shift.
open_shift

# 3. The payments page (the second button of the tool bar) opens the scanner's port.
xdotool mousemove --window "$main" 158 42 click 1
sleep 2

# 4. "Демо Мобайл" into the favourites: the services filter, the service's
# popup menu, "Добавить в избранное", the shortcut F2 in the editor, "Ок".
xdotool mousemove --window "$main" 120 97 click 1
paste_text "демо мобайл" || fail "the services filter did not take the text"
sleep 2
xdotool mousemove --window "$main" 108 150 click 1
sleep 0.5
xdotool click 3
sleep 1
xdotool key Down Down Return
editor=$(wait_window "$hang" "^Редактор быстрого доступа$") || fail "no favourites editor"
sleep 1
xdotool windowfocus --sync "$editor" key Tab
xdotool type --delay 80 "F2"
sleep 0.5
xdotool key Return
wait_gone "$hang" "^Редактор быстрого доступа$" || fail "the favourites editor stayed open"
[ "$(sqlite3 "$db/services.db" "SELECT short_cut FROM express_services WHERE id = 1")" = F2 ] ||
  fail "\"Демо Мобайл\" is not a favourite with F2"
say "\"Демо Мобайл\" is a favourite with F2"
# The tab "Избранное" at the foot of the left column.
xdotool mousemove --window "$main" 48 682 click 1
sleep 2
shot favourites

# 5. F2 opens its page; an account and a sum, "В очередь" tells the service.
xdotool windowfocus --sync "$main" key F2
page=$(wait_window "$hang" "^Параметры платежа$") || fail "F2 opened no payment page"
sleep 3
paste_text "9002$acc6" "^Параметры платежа$" || fail "the account field did not take the text"
xdotool key Tab
sleep 0.3
paste_text 100 "^Параметры платежа$" || fail "the amount field did not take the text"
xdotool key Tab Tab Return
wait_gone "$hang" "^Параметры платежа$" || fail "the page of F2 stayed open"
wait_log "$hang" "Платёж в очередь: 1 9002$acc6 100" || fail "F2 did not open the page of \"Демо Мобайл\""
say "F2 opened the page of \"Демо Мобайл\""
sleep 1

# 6. A payment QR code of "Демо ЖКХ" through the scanner stand-in.
echo "$qr" > "$scanner_in"
wait_log "$hang" "Сканированный штрих код: [$qr];" || fail "the desk did not read the QR code"
say "QR code read"
page=$(wait_window "$hang" "^Параметры платежа$") || fail "the QR code opened no payment page"
# The page's script fills the service, the account and the sum, then
# focuses the account: its text is the code's account once the page is done.
filled=""
deadline=$((SECONDS + hang / 2))
while [ "$SECONDS" -lt "$deadline" ]; do
  focus_window "^Параметры платежа$" || fail "the page of the QR code has no window"
  filled=$(field_text) && [ "$filled" = "$acc6" ] && break
  sleep 1
done
[ "$filled" = "$acc6" ] || fail "the page of the QR code holds the account \"$filled\", not $acc6"
shot qr
# Account, sum, "Проверить", "В очередь".
focus_window "^Параметры платежа$" || fail "the page of the QR code has no window"
xdotool key Tab Tab Tab Return
wait_gone "$hang" "^Параметры платежа$" || fail "the payment page stayed open"
wait_log "$hang" "Платёж в очередь: 3 $acc6 1234.5" || fail "the page did not queue service 3 with account $acc6 and 1234.50"
say "the page of \"Демо ЖКХ\" queued account $acc6, 1234.50"
grep -q "scanner-sim: violation:" "$demo/sim/scanner-sim.out" && fail "the desk wrote to the scanner"

say "done; screenshots in $DEMO_OUT"
finish 0
