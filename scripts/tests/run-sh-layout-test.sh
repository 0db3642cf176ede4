#!/usr/bin/env bash
# scripts/run.sh's layout on second starts, each start up to its login window
# (offscreen, cancelled there): a start with nothing changed copies nothing;
# an installation file changed in the desk is copied again, a database or an
# empty folder gone is made again, the desk's own configuration is kept and
# its user data made the owner's alone;
# starts with each device option lay out nothing; a plain start after a
# simulator's run turns off what that run set up.
#   scripts/tests/run-sh-layout-test.sh <build folder> [work folder]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=$(realpath "$1")
work="${2:-$(mktemp -d)}"
rm -rf "$work"
mkdir -p "$work/run"
chmod 700 "$work/run"
work="$(realpath "$work")"
desk="$work/desk"

failures=0
check() { if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; failures=$((failures + 1)); fi; }
start() {
  XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/xdg" TILLPOST_BUILD_DIR="$build" TILLPOST_DEMO_DIR="$desk" \
    TILLPOST_SKIP_BUILD=1 QT_QPA_PLATFORM=offscreen TILLPOST_LOGIN_SHOWN=close timeout 120 bash "$root/scripts/run.sh" "$@" > "$work/out" 2>&1
}
shown() { grep -q "^login window shown " "$work/out"; }

start
rc=$?
check "a first start reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" "exit $rc: $(cat "$work/out")"
site=$(cd "$root/install" && find Site -type f -print -quit)
check "and lays out the installation" "$(cmp -s "$root/install/$site" "$desk/$site"; echo $?)" "$site"

stamp_before=$(stat -c %y "$desk/.layout-done")
start
rc=$?
check "a second start reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" "exit $rc: $(cat "$work/out")"
check "with nothing changed it lays out nothing" \
  "$([ "$(stat -c %y "$desk/.layout-done")" = "$stamp_before" ]; echo $?)" "the layout's stamp was made again"

# A file of the installation edited in the desk, a database removed, the
# desk's configuration edited.
echo "edited" >> "$desk/$site"
rm "$desk/UserData/Database/fee.db"
printf '\n[Local]\nNote=1\n' >> "$desk/UserData/Config/Keys.ini"
keys=$(cat "$desk/UserData/Config/Keys.ini")
# A file of an older layout, open to others.
echo "older" > "$desk/UserData/older.txt"
chmod 644 "$desk/UserData/older.txt"
start
rc=$?
check "a start after changes reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" "exit $rc: $(cat "$work/out")"
check "the installation's file is copied again" "$(cmp -s "$root/install/$site" "$desk/$site"; echo $?)" "$site"
check "the database is made again" "$([ -s "$desk/UserData/Database/fee.db" ]; echo $?)" "no fee.db"
check "the desk's configuration is kept" "$([ "$(cat "$desk/UserData/Config/Keys.ini")" = "$keys" ]; echo $?)" \
  "Keys.ini changed"
check "and its user data is the owner's alone" "$([ "$(stat -c %a "$desk/UserData/older.txt")" = 600 ]; echo $?)" \
  "older.txt has mode $(stat -c %a "$desk/UserData/older.txt")"

# Empty folders of the layout removed, nothing else.
rm -rf "$desk/UserData/SMS" "$desk/Tools/Firewall"
start
rc=$?
check "a start after folders were removed reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" \
  "exit $rc: $(cat "$work/out")"
check "the empty folders are made again" "$([ -d "$desk/UserData/SMS" ] && [ -d "$desk/Tools/Firewall" ]; echo $?)" \
  "no UserData/SMS or Tools/Firewall"

# Every device option, each started twice: its simulator is set up outside
# the laid-out files, so no start lays the installation out again.
stamp_before=$(stat -c %y "$desk/.layout-done")
for options in "--register Serialreg" "--register Tallyhost" "--register Comreg" "--register Printgate" \
  "--card Dualbridge" "--card Microbridge" "--scanner" "--register Comreg --card Dualbridge"; do
  for i in 1 2; do
    # shellcheck disable=SC2086
    start $options
    rc=$?
    check "start $i with $options reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" \
      "exit $rc: $(cat "$work/out")"
  done
  check "and lays out nothing" "$([ "$(stat -c %y "$desk/.layout-done")" = "$stamp_before" ]; echo $?)" \
    "the layout's stamp was made again"
done
start
rc=$?
check "a plain start after them lays out nothing" \
  "$([ "$rc" = 0 ] && shown && [ "$(stat -c %y "$desk/.layout-done")" = "$stamp_before" ]; echo $?)" \
  "exit $rc, stamp $(stat -c %y "$desk/.layout-done") (was $stamp_before)"

# What a run with a register simulator, a card terminal and the scanner
# stand-in leaves in the desk's INI files (keys as the desk writes them); a
# plain start goes back to the emulator, no terminal and no stale scanner.
sed -i 's/^FRIndex=.*/FRIndex=4/' "$desk/UserData/Config/Fiscal.ini"
printf '[POSCardTerminal]\nPOSCardEnabled=1\n[BarCodeScanner]\nEnableScanner=1\nPort=/dev/pts/99\n' \
  >> "$desk/UserData/Config/Settings.ini"
start
rc=$?
check "a plain start after a simulator's run reaches the login window" "$([ "$rc" = 0 ] && shown; echo $?)" \
  "exit $rc: $(cat "$work/out")"
check "the register is the emulator again" "$(grep -qx 'FRIndex=0' "$desk/UserData/Config/Fiscal.ini"; echo $?)" \
  "$(cat "$desk/UserData/Config/Fiscal.ini")"
check "the card terminal is off" "$(grep -qx 'POSCardEnabled=0' "$desk/UserData/Config/Settings.ini"; echo $?)" \
  "$(cat "$desk/UserData/Config/Settings.ini")"
check "the stale scanner is off" "$(grep -qx 'EnableScanner=0' "$desk/UserData/Config/Settings.ini"; echo $?)" \
  "$(cat "$desk/UserData/Config/Settings.ini")"

[ "$failures" = 0 ] && { rm -rf "$work"; echo "run.sh layout: all checks passed"; exit 0; }
exit 1
