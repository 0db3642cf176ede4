#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local installation under
# build/demo/ (or the folder TILLPOST_DEMO_DIR names) and starts the
# workstation on its embedded defaults. Exits 3 without starting it when
# another desk of this user runs on the machine (its lock is named).
#   scripts/run.sh [--register Mockreg|Serialreg|Tallyhost|Comreg|Printgate] [--card Dualbridge|Microbridge] [--scanner] [workstation arguments]
# --register Serialreg starts the Alfa-Project register simulator on a
# pseudo-terminal and points "Fiscal.ini" at it; --register Tallyhost
# registers the Shtrih-M driver stand-in "Addin.DrvFR" for the Tallyhost
# plug-in; --register Comreg registers the ATOL driver stand-in "AddIn.Fptr10"
# for Comreg; --register Printgate starts the fiscal server stand-in with an
# ESC/POS printer on a pseudo-terminal (its printed lines in
# demo/sim/printgate-printer.txt); without them the register emulator
# Mockreg is the desk's register.
# --scanner starts the barcode scanner stand-in on a pseudo-terminal as the
# desk's serial scanner: each line written to build/demo/sim/scanner-in is one scan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

register=Mockreg
# --card NAME: the card connector NAME, bound to its terminal simulator, takes
# the desk's card payments (Dualbridge or Microbridge).
card=""
scanner=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --register) [ $# -ge 2 ] || { echo "run.sh: --register needs a name" >&2; exit 2; }; register=$2; shift 2 ;;
    --register=*) register=${1#--register=}; shift ;;
    --scanner) scanner=1; shift ;;
    --card) [ $# -ge 2 ] || { echo "run.sh: --card needs a connector name" >&2; exit 2; }; card=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
case "$register" in
  Mockreg|Serialreg|Tallyhost|Comreg|Printgate) ;;
  *) echo "run.sh: unknown register \"$register\" (Mockreg, Serialreg, Tallyhost, Comreg or Printgate)" >&2; exit 2 ;;
esac
case "$card" in
  ""|Dualbridge|Microbridge) ;;
  *) echo "run.sh: unknown card connector \"$card\" (Dualbridge or Microbridge)" >&2; exit 2 ;;
esac
set -- "${args[@]+"${args[@]}"}"
dev=()
for a in "$@"; do case "$a" in -dev|/dev|-DEV|/DEV|-Dev|/Dev) dev=(-dev) ;; esac; done

# The workstation's single-instance lock (its folder as the workstation picks it).
desk_lock="${XDG_RUNTIME_DIR:-/tmp}"
desk_lock="${desk_lock%/}/ZarvexCashier-$(id -u).lock"
# Prints the process holding the lock ("PID COMMAND"), found through /proc/locks.
desk_lock_holder() {
  [ -e "$desk_lock" ] || return 1
  local ino pid fd path
  path=$(realpath -m "$desk_lock")
  ino=$(stat -L -c %i "$desk_lock") || return 1
  for pid in $(awk -v ino="$ino" '{ for (i = 1; i < NF; i++) if ($i == "FLOCK") { split($(i + 4), d, ":"); if (d[3] == ino) print $(i + 3) } }' /proc/locks 2>/dev/null); do
    [ "$pid" = $$ ] && continue
    # The same inode on another file system is not ours: the holder's open files tell, when readable.
    if [ -r "/proc/$pid/fd" ]; then
      for fd in /proc/"$pid"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$path" ] && { echo "$pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"; return 0; }
      done
      continue
    fi
    echo "$pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    return 0
  done
  return 1
}
# Without -dev the workstation refuses to run beside another one of this user
# and leaves only a log line: the terminal is told here.
refuse_second_desk() {
  local holder
  [ ${#dev[@]} -eq 0 ] || return 0
  holder=$(desk_lock_holder) || return 0
  echo "run.sh: the desk did not start: another one runs on this machine (the lock $desk_lock is held by process ${holder% }); close it or start with -dev" >&2
  exit 3
}
refuse_second_desk

build="${TILLPOST_BUILD_DIR:-$root/build}"
# The packages are asked for again only when the package database or the
# list changed since they were last all there.
deps_ok="$build/.install-deps-ok"
if [ ! "$deps_ok" -nt /var/lib/dpkg/status ] || [ ! "$deps_ok" -nt scripts/install-deps.sh ]; then
  bash scripts/install-deps.sh
  mkdir -p "$build" && touch "$deps_ok"
fi

# A configured build tree configures itself again when a CMake file changes;
# the build stamp changes only with the sources, so a start with nothing
# changed compiles nothing. TILLPOST_SKIP_BUILD=1: the build is known to be
# done (the desk days under ctest, several of them at once on one tree).
if [ "${TILLPOST_SKIP_BUILD:-}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ] || [ -n "${TILLPOST_CMAKE_ARGS:-}" ]; then
    cmake -S . -B "$build" -G Ninja ${TILLPOST_CMAKE_ARGS:-}
  fi
  cmake --build "$build" -j "$(nproc)"
fi

demo="${TILLPOST_DEMO_DIR:-$build/demo}"
# What the installation lays out is its owner's only, as what the programs
# create (keys, certificates, passwords, payments); the user data of a layout
# from before is brought to the same.
umask 077
[ -d "$demo/UserData" ] && chmod -R go-rwx "$demo/UserData"
prog="$demo/Program"
mkdir -p "$prog/Fiscal" "$prog/PlasticPlg"
for d in Config Flags Log Pays SMS Database Encashments Cert cef Temp; do mkdir -p "$demo/UserData/$d"; done
for d in ReceiptTemplates Reports Fonts; do mkdir -p "$demo/Data/$d"; done
for d in Updater cwRsync Firewall; do mkdir -p "$demo/Tools/$d"; done
mkdir -p "$demo/Site"

# Installation files: the site, templates and tools are refreshed (a file is
# copied when its size or time differs from the installation's); existing
# configuration (UserData) is kept. Files are replaced whole, never rewritten
# in place, so a program still running from the last start is not disturbed.
rsync -rt --exclude=/UserData/ install/ "$demo/"
rsync -rt --ignore-existing install/UserData/ "$demo/UserData/"
chmod 600 "$demo/UserData/Config/Keys.ini"
# The report fonts (Debian's DejaVu).
fonts=()
for f in DejaVuSans.ttf DejaVuSans-Bold.ttf; do
  [ -e "/usr/share/fonts/truetype/dejavu/$f" ] && fonts+=("/usr/share/fonts/truetype/dejavu/$f")
done
[ ${#fonts[@]} -eq 0 ] || rsync -t "${fonts[@]}" "$demo/Data/Fonts/"

# The built programs and plug-ins (the register emulator among them).
rsync -a "$build/Program/" "$prog/"

# The databases an installation starts with; existing tables and rows are kept.
"$build/tools/mkdb/mkdb" "$demo/UserData/Database"
# Means of payment: row 1 is cash and comes with the installation (the
# settings window adds the non-cash ones).
sqlite3 "$demo/UserData/Database/cash.db" "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (1, 'Наличные', 1);"
# The demo catalogue whose services the local site takes.
(cd "$demo/UserData/Database" && sqlite3 services.db < "$root/simulators/demo/catalogue.sql")

# Sets KEY=VALUE in [SECTION] of an INI file, adding the section or key when missing.
ini_set() {
  local file=$1 section=$2 key=$3 value=$4 tmp
  tmp=$(mktemp)
  awk -v s="[$section]" -v k="$key" -v v="$value" '
    function flush() { if (insec && !done) { print k "=" v; done = 1 } }
    /^\[/ { flush(); insec = (tolower($0) == tolower(s)); print; next }
    insec && tolower(substr($0, 1, length(k) + 1)) == tolower(k "=") { if (!done) print k "=" v; done = 1; next }
    { print }
    END { if (!insec && !done) print s; if (!done) print k "=" v }
  ' "$file" > "$tmp" && cat "$tmp" > "$file"
  rm -f "$tmp"
}

fiscal_ini="$demo/UserData/Config/Fiscal.ini"
if [ ! -e "$fiscal_ini" ]; then
  # The registers' passwords go here: the owner's only.
  (umask 077 && printf '[Fiscal]\nFRIndex=0\n[Mockreg]\nPaperWidth=42\nReceiptTimeout=200\n' > "$fiscal_ini")
fi

case "$card" in
  "")
    # No card terminal unless asked for: a desk started with --card before
    # keeps no terminal.
    settings="$demo/UserData/Config/Settings.ini"
    if [ -f "$settings" ] && grep -q "^POSCardEnabled=1" "$settings"; then
      ini_set "$settings" POSCardTerminal POSCardEnabled 0
    fi
    ;;
  Dualbridge)
    # The DualConnector stand-in registered for the driver layer; the
    # connector in "Settings.ini" [POSCardTerminal].
    dc="$demo/Tools/DualConnector"
    mkdir -p "$dc"
    cp "$build/simulators/dualconnector/dualconnector-sim.so" "$dc/"
    settings="$demo/UserData/Config/Settings.ini"
    touch "$prog/automation.ini" "$settings"
    for cls in DualConnector.DCLink DualConnector.SAPacket; do
      ini_set "$prog/automation.ini" "$cls" Library "$dc/dualconnector-sim.so"
    done
    ini_set "$settings" POSCardTerminal POSCardEnabled 1
    ini_set "$settings" POSCardTerminal Type 0
    ini_set "$settings" POSCardTerminal Port COM1
    ini_set "$settings" POSCardTerminal TerminalID 00012345
    ini_set "$settings" POSCardTerminal DebugLog 1
    # A card means of payment for the received-sum window.
    sqlite3 "$demo/UserData/Database/cash.db" \
      "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (2, 'Банковская карта', 0);"
    ;;
  Microbridge)
    # The card micro module stand-in in its folder ("BIN/libucs_ms.so" and
    # "micromgl.cfg"); the connector in "Settings.ini" [POSCardTerminal].
    mm="$demo/Tools/UCS"
    mkdir -p "$mm/BIN"
    cp "$build/simulators/ucsmm/BIN/libucs_ms.so" "$mm/BIN/"
    [ -e "$mm/micromgl.cfg" ] || printf '[SIM]\nTerminalID=0000012345\n' > "$mm/micromgl.cfg"
    settings="$demo/UserData/Config/Settings.ini"
    touch "$settings"
    ini_set "$settings" POSCardTerminal POSCardEnabled 1
    ini_set "$settings" POSCardTerminal Type 1
    ini_set "$settings" POSCardTerminal MMPath "$mm/"
    ini_set "$settings" POSCardTerminal TerminalID 00012345
    ini_set "$settings" POSCardTerminal DebugLog 1
    sqlite3 "$demo/UserData/Database/cash.db" \
      "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (2, 'Банковская карта', 0);"
    ;;
esac

# The stand-in of the network's server on loopback: it points "Sender.ini" at
# itself, lays out its demo authority where the installation keeps the
# network's ("UserData/Cert/ServerCA.pem", new on every start: the desk trusts
# no other) and offers the point "demo" an enrolment with a one-time password.
# Its payments and server ids (state.json) and its output (gate-sim.out, each
# run appended) stay in its folder across runs.
sim="$demo/sim"
mkdir -p "$sim"
rm -f "$sim/ports" "$sim/enrol"
"$build/simulators/gate/gate-sim" --dir "$sim" --install "$prog/" --login demo >> "$sim/gate-sim.out" 2>&1 &
sim_pid=$!
reg_pid=""
scan_pid=""
trap 'kill "$sim_pid" $reg_pid $scan_pid 2>/dev/null || true; wait "$sim_pid" $reg_pid $scan_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$sim/ports" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$sim/gate-sim.out" >&2; exit 1; }
  sleep 0.1
done

# The enrolment program enrols the point with the stand-in (whose test
# authority is new on every start): in its wizard when a display is there,
# else without a window. It writes the client certificate and the point login.
login=$(sed -n 's/^login=//p' "$sim/enrol")
pass=$(sed -n 's/^pass=//p' "$sim/enrol")
printf '%s\n%s\n' "$login" "$pass" | "$prog/Enroller" -unattended "${dev[@]}" \
  || { echo "The enrolment of the demo point failed; see $demo/UserData/Log/" >&2; exit 1; }

# The fiscal server plug-in (row 3, "Printgate"): the fiscal server stand-in on
# loopback and an ESC/POS printer on a pseudo-terminal, both in fiscalsrv-sim;
# the plug-in's settings in "settings.db". The receipts the server took are in
# sim/fiscalsrv-journal.txt, the printed lines in sim/printgate-printer.txt.
start_printgate() {
  rm -f "$sim/fiscalsrv-ports"
  "$build/simulators/fiscalsrv/fiscalsrv-sim" --dir "$sim" > "$sim/fiscalsrv-sim.out" 2>&1 &
  reg_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$sim/fiscalsrv-ports" ] && break
    kill -0 "$reg_pid" 2>/dev/null || { cat "$sim/fiscalsrv-sim.out" >&2; exit 1; }
    sleep 0.1
  done
  local main notify printer settings_db="$demo/UserData/Database/settings.db"
  main=$(sed -n 's/^main_port=//p' "$sim/fiscalsrv-ports")
  notify=$(sed -n 's/^notify_port=//p' "$sim/fiscalsrv-ports")
  printer=$(sed -n 's/^printer=//p' "$sim/fiscalsrv-ports")
  sqlite3 "$settings_db" \
    "INSERT OR REPLACE INTO settings (key, value) VALUES ('PrintgateSettings', '{\"hosts\":[\"127.0.0.1\"],\"main_port\":$main,\"notify_port\":$notify}');
     INSERT OR REPLACE INTO settings (key, value) VALUES ('PrintgatePrinterSettings', '{\"printer_handshake\":3,\"printer_port_baud\":57600,\"printer_port_name\":\"$printer\",\"printer_type\":1}');
     INSERT OR IGNORE INTO information_terminal (key, value) VALUES ('point_num', '1');"
  ini_set "$fiscal_ini" Fiscal FRIndex 3
  echo "The register: the fiscal server stand-in on 127.0.0.1:$main/$notify; its receipts: $sim/fiscalsrv-journal.txt; the printer $printer prints to $sim/printgate-printer.txt"
}

# The desk's register: the emulator (row 0 of the register table) or the
# Alfa-Project register simulator (row 4, section "AlphaProject").
if [ "$register" = Serialreg ]; then
  rm -f "$sim/alfa-port" "$sim/alfa-journal.txt"
  "$build/simulators/alfa/alfa-sim" --dir "$sim" > "$sim/alfa-sim.out" 2>&1 &
  reg_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$sim/alfa-port" ] && break
    kill -0 "$reg_pid" 2>/dev/null || { cat "$sim/alfa-sim.out" >&2; exit 1; }
    sleep 0.1
  done
  ini_set "$fiscal_ini" Fiscal FRIndex 4
  ini_set "$fiscal_ini" AlphaProject AdminPass ZEBQ
  ini_set "$fiscal_ini" AlphaProject.Com Name "$(cat "$sim/alfa-port")"
  ini_set "$fiscal_ini" AlphaProject.Com BaudRate 115200
  echo "The register: the Alfa-Project simulator on $(cat "$sim/alfa-port"); its journal: $sim/alfa-journal.txt"
elif [ "$register" = Comreg ]; then
  # The ATOL driver stand-in registered for the driver layer (row 5, section
  # "Comreg"); the register lives inside it for as long as the desk runs.
  fp="$demo/Tools/Fptr10"
  mkdir -p "$fp"
  cp "$build/simulators/fptr10/fptr10-sim.so" "$fp/"
  touch "$prog/automation.ini"
  ini_set "$prog/automation.ini" AddIn.Fptr10 Library "$fp/fptr10-sim.so"
  ini_set "$fiscal_ini" Fiscal FRIndex 5
  ini_set "$fiscal_ini" Comreg ModelID 67
  ini_set "$fiscal_ini" Comreg ConnectType 0
  ini_set "$fiscal_ini" Comreg AdminPass 0
  ini_set "$fiscal_ini" Comreg.Com Name /dev/ttyS5
  ini_set "$fiscal_ini" Comreg.Com BaudRate 115200
  export TILLPOST_FPTR10_JOURNAL="$sim/fptr10-journal.txt"
  echo "The register: the ATOL driver stand-in AddIn.Fptr10 ($fp/fptr10-sim.so); its journal: $TILLPOST_FPTR10_JOURNAL"
elif [ "$register" = Tallyhost ]; then
  # The Shtrih-M driver stand-in, registered under "Addin.DrvFR" (row 1,
  # section "Tallyhost"): it writes what it prints to sim/drvfr-journal.txt and
  # keeps its shift, counters and money in sim/drvfr-state.json.
  mkdir -p "$demo/Tools/Drivers"
  cp "$build/simulators/drvfr/drvfr-sim.so" "$demo/Tools/Drivers/"
  touch "$prog/automation.ini"
  ini_set "$prog/automation.ini" Addin.DrvFR Library "$demo/Tools/Drivers/drvfr-sim.so"
  ini_set "$fiscal_ini" Fiscal FRIndex 1
  ini_set "$fiscal_ini" Tallyhost AdminPass 30
  ini_set "$fiscal_ini" Tallyhost CashierPass 1
  ini_set "$fiscal_ini" Tallyhost ReceiptTimeout 200
  ini_set "$fiscal_ini" Tallyhost.Com Name COM1
  ini_set "$fiscal_ini" Tallyhost.Com BaudRate 115200
  export TILLPOST_DRVFR_JOURNAL="$sim/drvfr-journal.txt" TILLPOST_DRVFR_STATE="$sim/drvfr-state.json"
  echo "The register: the Shtrih-M driver stand-in; its printout: $sim/drvfr-journal.txt"
elif [ "$register" = Printgate ]; then
  start_printgate
elif [[ "$(awk -F= 'tolower($0) ~ /^\[/ { sec = tolower($0) } sec == "[fiscal]" && tolower($1) == "frindex" { print $2 }' "$fiscal_ini")" =~ ^[1345]$ ]]; then
  # The last run's register simulator is gone with it: back to the emulator.
  ini_set "$fiscal_ini" Fiscal FRIndex 0
fi

# The serial barcode scanner: the stand-in reads its scans from a FIFO (held
# open for writing by itself, so it never sees the end of its input).
settings="$demo/UserData/Config/Settings.ini"
touch "$settings"
if [ "$scanner" = 1 ]; then
  rm -f "$sim/scanner-port" "$sim/scanner-in"
  mkfifo "$sim/scanner-in"
  "$build/simulators/scanner/scanner-sim" --port-file "$sim/scanner-port" <> "$sim/scanner-in" > "$sim/scanner-sim.out" 2>&1 &
  scan_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$sim/scanner-port" ] && break
    kill -0 "$scan_pid" 2>/dev/null || { cat "$sim/scanner-sim.out" >&2; exit 1; }
    sleep 0.1
  done
  ini_set "$settings" BarCodeScanner EnableScanner 1
  ini_set "$settings" BarCodeScanner Protocol 0
  ini_set "$settings" BarCodeScanner Port "$(cat "$sim/scanner-port")"
  echo "The barcode scanner: $(cat "$sim/scanner-port"); scan with: echo CODE > $sim/scanner-in"
elif grep -qi '^Port=/dev/pts/' <(awk 'tolower($0) ~ /^\[/ { sec = tolower($0) } sec == "[barcodescanner]"' "$settings"); then
  # The last run's scanner stand-in is gone with it.
  ini_set "$settings" BarCodeScanner EnableScanner 0
fi

echo "Installation laid out in $demo; the stand-in server: $(tr '\n' ' ' < "$sim/ports")"
echo "Log in as \"demo\" with the password \"demo\"."
refuse_second_desk
status=0
started=$SECONDS
"$prog/Tillpost" "$@" || status=$?
# A second copy ends at once with status 0: another desk took the lock meanwhile.
[ "$status" = 0 ] && [ $((SECONDS - started)) -lt 30 ] && refuse_second_desk
exit "$status"
