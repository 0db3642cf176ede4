#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local installation under
# build/demo/ (or the folder TILLPOST_DEMO_DIR names) and starts the
# workstation on its embedded defaults. Exits 3 without starting it when
# another desk runs on the same installation (its lock is named).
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
# Most steps below are shell built-ins: a second start with nothing changed
# starts as few processes as it can.
here=${BASH_SOURCE[0]%/*}
[ "$here" = "${BASH_SOURCE[0]}" ] && here=.
cd "$here/.."
root=$PWD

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

# The workstation's single-instance lock: in the flags folder of the
# installation it runs on (the demo folder below), whoever starts it.
desk_lock="${TILLPOST_DEMO_DIR:-${TILLPOST_BUILD_DIR:-$root/build}/demo}/UserData/Flags/ZarvexCashier.lock"
# Prints the process holding the lock ("PID COMMAND"), found through
# /proc/locks (the lock is only looked at, never taken).
desk_lock_holder() {
  [ -e "$desk_lock" ] || return 1
  local ino="" key value line pid fd f cmd i
  # The lock file's inode, from the description of a descriptor opened on it.
  exec {fd}< "$desk_lock" || return 1
  while read -r key value; do [ "$key" = "ino:" ] && ino=$value; done < "/proc/$BASHPID/fdinfo/$fd"
  exec {fd}<&-
  [ -n "$ino" ] || return 1
  while read -r -a line; do
    for ((i = 0; i + 4 < ${#line[@]}; i++)); do
      [ "${line[i]}" = FLOCK ] || continue
      pid=${line[i + 3]}
      [ "${line[i + 4]##*:}" = "$ino" ] && [ "$pid" != $$ ] || continue
      # The same inode on another file system is not ours: the holder's open files tell, when readable.
      if [ -r "/proc/$pid/fd" ]; then
        for f in /proc/"$pid"/fd/*; do [ "$f" -ef "$desk_lock" ] && break; done
        [ "$f" -ef "$desk_lock" ] || continue
      fi
      cmd=""
      [ -r "/proc/$pid/cmdline" ] && while IFS= read -r -d '' f; do cmd+="$f "; done < "/proc/$pid/cmdline"
      echo "$pid $cmd"
      return 0
    done
  # One large read is one consistent list: read piecewise while other
  # processes lock and unlock, the list shifts and an entry can be skipped.
  done < <(cat /proc/locks)
  return 1
}
# Without -dev the workstation refuses to run beside another one on the same
# installation and leaves only a log line: the terminal is told here.
refuse_second_desk() {
  local holder
  [ ${#dev[@]} -eq 0 ] || return 0
  holder=$(desk_lock_holder) || return 0
  echo "run.sh: the desk did not start: another one runs on this installation (the lock $desk_lock is held by process ${holder% }); close it or start with -dev" >&2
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
  # Ninja itself (it configures again by itself when a CMake file changed).
  ninja -C "$build"
fi

demo="${TILLPOST_DEMO_DIR:-$build/demo}"
# What the installation lays out is its owner's only, as what the programs
# create (keys, certificates, passwords, payments); the user data of a layout
# from before is brought to the same.
umask 077
prog="$demo/Program"
# The report fonts (Debian's DejaVu).
fonts=()
for f in DejaVuSans.ttf DejaVuSans-Bold.ttf; do
  [ -e "/usr/share/fonts/truetype/dejavu/$f" ] && fonts+=("/usr/share/fonts/truetype/dejavu/$f")
done
# The layout is done again only when a part of it is missing or differs in
# time from what it copies (as rsync would find), or mkdb is newer than the
# last layout (its stamp, made as that one began); all of it in the shell.
layout_stamp="$demo/.layout-done"
# The folders the layout makes, empty ones among them.
layout_dirs=("$prog/"{Fiscal,PlasticPlg} "$demo/Site"
  "$demo/UserData/"{Config,Flags,Log,Pays,SMS,Database,Encashments,Cert,cef,Temp}
  "$demo/Data/"{ReceiptTemplates,Reports,Fonts} "$demo/Tools/"{Updater,cwRsync,Firewall})
# True when the copy COPY of FILE is missing or its time differs.
differs() { ! [ -f "$2" ] || [ "$1" -nt "$2" ] || [ "$2" -nt "$1" ]; }
layout_needed() {
  [ -e "$layout_stamp" ] || return 0
  [ "$build/tools/mkdb/mkdb" -nt "$layout_stamp" ] && return 0
  local f rel needed=1
  shopt -s globstar nullglob dotglob
  for f in install/**; do
    [ -f "$f" ] || continue
    rel=${f#install/}
    # The user data is kept as the desk left it; only what is missing is copied.
    if [ "${rel%%/*}" = UserData ]; then [ -e "$demo/$rel" ] || needed=0
    elif differs "$f" "$demo/$rel"; then needed=0; fi
  done
  for f in "$build/Program/"**; do
    [ -f "$f" ] && differs "$f" "$prog/${f#"$build/Program/"}" && needed=0
  done
  shopt -u globstar nullglob dotglob
  for f in "${fonts[@]}"; do differs "$f" "$demo/Data/Fonts/${f##*/}" && needed=0; done
  for f in "${layout_dirs[@]}"; do [ -d "$f" ] || needed=0; done
  # The databases mkdb makes.
  for f in cash fee payments payments_param sender services services_find services_tmpl settings users; do
    [ -e "$demo/UserData/Database/$f.db" ] || needed=0
  done
  return "$needed"
}
# The stand-in of the network's server on loopback: it points "Sender.ini" at
# itself, lays out its demo authority where the installation keeps the
# network's ("UserData/Cert/ServerCA.pem", new on every start: the desk trusts
# no other) and offers the point "demo" an enrolment with a one-time password.
# Its payments and server ids (state.json) and its output (gate-sim.out, each
# run appended) stay in its folder across runs. It starts as early as the
# installation is there (before the layout's check on a second start), and
# the steps up to the enrolment run while it makes its authority.
sim="$demo/sim"
sim_pid=""
reg_pid=""
scan_pid=""
enrol_pid=""
db_pid=""
# Its files of the last run go with it.
trap 'kill $sim_pid $reg_pid $scan_pid $enrol_pid $db_pid 2>/dev/null || true; wait $sim_pid $reg_pid $scan_pid $enrol_pid $db_pid 2>/dev/null || true; [ -z "$sim_pid" ] || rm -f "$sim/ports" "$sim/enrol"' EXIT
start_gate_sim() {
  [ -d "$sim" ] || mkdir -p "$sim"
  if [ -e "$sim/ports" ] || [ -e "$sim/enrol" ]; then rm -f "$sim/ports" "$sim/enrol"; fi
  "$build/simulators/gate/gate-sim" --dir "$sim" --install "$prog/" --login demo >> "$sim/gate-sim.out" 2>&1 &
  sim_pid=$!
}
# The user data of a layout from before is made the owner's alone. A file
# that comes or goes while the folder is walked (the stand-in's temporary
# "Sender.ini", the journal of a desk started with -dev beside) is no error;
# a file left open to others is.
private_user_data() {
  [ -d "$demo/UserData" ] || return 0
  find "$demo/UserData" ! -type l -perm /077 -exec chmod go-rwx {} + 2>/dev/null || true
  if [ -n "$(find "$demo/UserData" ! -type l -perm /077 -print -quit 2>/dev/null)" ]; then
    echo "run.sh: $demo/UserData could not be made the owner's alone" >&2
    exit 1
  fi
}
[ -e "$layout_stamp" ] && [ -x "$prog/Tillpost" ] && start_gate_sim

if layout_needed; then
  mkdir -p "$demo"
  : > "$layout_stamp.new"
  private_user_data
  mkdir -p "${layout_dirs[@]}"

  # Installation files: the site, templates and tools are refreshed (a file is
  # copied when its size or time differs from the installation's); existing
  # configuration (UserData) is kept. Files are replaced whole, never rewritten
  # in place, so a program still running from the last start is not disturbed.
  rsync -rt --exclude=/UserData/ install/ "$demo/"
  rsync -rt --ignore-existing install/UserData/ "$demo/UserData/"
  chmod 600 "$demo/UserData/Config/Keys.ini"
  [ ${#fonts[@]} -eq 0 ] || rsync -t "${fonts[@]}" "$demo/Data/Fonts/"

  # The built programs and plug-ins (the register emulator among them).
  rsync -a "$build/Program/" "$prog/"

  # The databases an installation starts with; existing tables and rows are kept.
  "$build/tools/mkdb/mkdb" "$demo/UserData/Database"
  mv "$layout_stamp.new" "$layout_stamp"
fi

[ -n "$sim_pid" ] || start_gate_sim

# Waits SECONDS (fractions too) without starting a process: a read with a
# time-out on a FIFO that nobody writes (made once, kept in the sim folder;
# two starts at once may both make it).
mkfifo "$sim/.nap" 2>/dev/null || [ -p "$sim/.nap" ] || { echo "run.sh: cannot make the FIFO $sim/.nap" >&2; exit 1; }
exec {nap_fd}<> "$sim/.nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || :; }
# Waits up to 60 s for FILE to have content while process PID lives (a
# loaded machine may take long to make the stand-in's authority); else
# prints OUTPUT (the process's) and ends run.sh.
wait_for_file() {
  local file=$1 pid=$2 output=$3 i
  for ((i = 0; i < 3000; i++)); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$output" >&2; exit 1; }
    nap 0.02
  done
  [ -s "$file" ]
}

# Means of payment: row 1 is cash and comes with the installation (the
# settings window adds the non-cash ones). The demo catalogue whose services
# the local site takes (its rows replaced, others kept). Both go in while the
# rest is set up; a writer beside them waits for their lock.
cd "$demo/UserData/Database"
sqlite3 -cmd ".timeout 10000" cash.db > /dev/null <<SQL &
INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (1, 'Наличные', 1);
.open services.db
.timeout 10000
.read '$root/simulators/demo/catalogue.sql'
SQL
db_pid=$!
cd "$root"

# Sets KEY=VALUE in [SECTION] of an INI file, adding the section or key when
# missing; a key that holds the value already is left alone (no process).
ini_set() {
  local file=$1 section=$2 key=$3 value=$4 tmp
  ini_lookup "$file" "$section" "$key" && [ "$ini_value" = "$value" ] && return 0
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
# Sets ini_value to the value of KEY in [SECTION] of an INI file (names in
# any letter case); fails when there is none.
ini_lookup() {
  local file=$1 section="[${2,,}]" key=${3,,} line k sec=""
  ini_value=""
  [ -f "$file" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [ "${line:0:1}" = "[" ]; then sec=${line,,}; continue; fi
    k=${line%%=*}
    [ "$sec" = "$section" ] && [ "$k" != "$line" ] && [ "${k,,}" = "$key" ] || continue
    ini_value=${line#*=}
    return 0
  done < "$file"
  return 1
}
# Prints the value of KEY in [SECTION] of an INI file; fails when there is none.
ini_get() { ini_lookup "$@" && printf '%s\n' "$ini_value"; }
# The driver classes a device option registers for the driver layer go to the
# desk's own registry beside the stand-ins (TILLPOST_AUTOMATION_REGISTRY), never
# into the laid-out "Program/automation.ini": a start compares that with the
# installation's and would lay everything out again.
registry_text=""
register_class() { registry_text+="[$1]"$'\n'"Library=$2"$'\n'; }
# Copies a stand-in's library FILE into FOLDER when it is missing there or
# differs in time (a new file replaces it whole).
copy_lib() {
  local dest="$2/${1##*/}"
  differs "$1" "$dest" || return 0
  cp -p "$1" "$dest.new" && mv -f "$dest.new" "$dest"
}

fiscal_ini="$demo/UserData/Config/Fiscal.ini"
if [ ! -e "$fiscal_ini" ]; then
  # The registers' passwords go here: the owner's only (umask 077).
  printf '[Fiscal]\nFRIndex=0\n[Mockreg]\nPaperWidth=42\nReceiptTimeout=200\n' > "$fiscal_ini"
fi

case "$card" in
  "")
    # No card terminal unless asked for: a desk started with --card before
    # keeps no terminal.
    settings="$demo/UserData/Config/Settings.ini"
    if [ "$(ini_get "$settings" POSCardTerminal POSCardEnabled)" = 1 ]; then
      ini_set "$settings" POSCardTerminal POSCardEnabled 0
    fi
    ;;
  Dualbridge)
    # The DualConnector stand-in registered for the driver layer; the
    # connector in "Settings.ini" [POSCardTerminal].
    dc="$demo/Tools/DualConnector"
    mkdir -p "$dc"
    copy_lib "$build/simulators/dualconnector/dualconnector-sim.so" "$dc"
    settings="$demo/UserData/Config/Settings.ini"
    [ -e "$settings" ] || : > "$settings"
    for cls in DualConnector.DCLink DualConnector.SAPacket; do
      register_class "$cls" "$dc/dualconnector-sim.so"
    done
    ini_set "$settings" POSCardTerminal POSCardEnabled 1
    ini_set "$settings" POSCardTerminal Type 0
    ini_set "$settings" POSCardTerminal Port COM1
    ini_set "$settings" POSCardTerminal TerminalID 00012345
    ini_set "$settings" POSCardTerminal DebugLog 1
    # A card means of payment for the received-sum window.
    sqlite3 -cmd ".timeout 10000" "$demo/UserData/Database/cash.db" \
      "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (2, 'Банковская карта', 0);"
    ;;
  Microbridge)
    # The card micro module stand-in in its folder ("BIN/libucs_ms.so" and
    # "micromgl.cfg"); the connector in "Settings.ini" [POSCardTerminal].
    mm="$demo/Tools/UCS"
    mkdir -p "$mm/BIN"
    copy_lib "$build/simulators/ucsmm/BIN/libucs_ms.so" "$mm/BIN"
    [ -e "$mm/micromgl.cfg" ] || printf '[SIM]\nTerminalID=0000012345\n' > "$mm/micromgl.cfg"
    settings="$demo/UserData/Config/Settings.ini"
    [ -e "$settings" ] || : > "$settings"
    ini_set "$settings" POSCardTerminal POSCardEnabled 1
    ini_set "$settings" POSCardTerminal Type 1
    ini_set "$settings" POSCardTerminal MMPath "$mm/"
    ini_set "$settings" POSCardTerminal TerminalID 00012345
    ini_set "$settings" POSCardTerminal DebugLog 1
    sqlite3 -cmd ".timeout 10000" "$demo/UserData/Database/cash.db" \
      "INSERT OR IGNORE INTO cash_means (id, name, is_cash) VALUES (2, 'Банковская карта', 0);"
    ;;
esac

# The enrolment program enrols the point with the stand-in (whose test
# authority is new on every start), without a window. It writes the client
# certificate and the point login and runs while the register and the scanner
# are set up (they touch neither).
wait_for_file "$sim/ports" "$sim_pid" "$sim/gate-sim.out" || { echo "The stand-in server did not start" >&2; exit 1; }
login="" pass=""
while IFS='=' read -r key value; do
  case "$key" in login) login=$value ;; pass) pass=$value ;; esac
done < "$sim/enrol"
(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; exec "$prog/Enroller" -unattended "${dev[@]}" <<< "$login"$'\n'"$pass") &
enrol_pid=$!

# The fiscal server plug-in (row 3, "Printgate"): the fiscal server stand-in on
# loopback and an ESC/POS printer on a pseudo-terminal, both in fiscalsrv-sim;
# the plug-in's settings in "settings.db". The receipts the server took are in
# sim/fiscalsrv-journal.txt, the printed lines in sim/printgate-printer.txt.
start_printgate() {
  rm -f "$sim/fiscalsrv-ports"
  "$build/simulators/fiscalsrv/fiscalsrv-sim" --dir "$sim" > "$sim/fiscalsrv-sim.out" 2>&1 &
  reg_pid=$!
  wait_for_file "$sim/fiscalsrv-ports" "$reg_pid" "$sim/fiscalsrv-sim.out" || :
  local main notify printer settings_db="$demo/UserData/Database/settings.db"
  main=$(sed -n 's/^main_port=//p' "$sim/fiscalsrv-ports")
  notify=$(sed -n 's/^notify_port=//p' "$sim/fiscalsrv-ports")
  printer=$(sed -n 's/^printer=//p' "$sim/fiscalsrv-ports")
  sqlite3 -cmd ".timeout 10000" "$settings_db" \
    "INSERT OR REPLACE INTO settings (key, value) VALUES ('PrintgateSettings', '{\"hosts\":[\"127.0.0.1\"],\"main_port\":$main,\"notify_port\":$notify}');
     INSERT OR REPLACE INTO settings (key, value) VALUES ('PrintgatePrinterSettings', '{\"printer_handshake\":3,\"printer_port_baud\":57600,\"printer_port_name\":\"$printer\",\"printer_type\":1}');
     INSERT OR IGNORE INTO information_terminal (key, value) VALUES ('point_num', '1');"
  ini_set "$fiscal_ini" Fiscal FRIndex 3
  echo "The register: the fiscal server stand-in on 127.0.0.1:$main/$notify; its receipts: $sim/fiscalsrv-journal.txt; the printer $printer prints to $sim/printgate-printer.txt"
}

# The desk's register: the emulator (row 0 of the register table) or the
# Alfa-Project register simulator (row 4, section "AlphaProject").
if [ "$register" = Serialreg ]; then
  rm -f "$sim/alfa-port" "$sim/alfa-journal.txt" "$sim/alfa-tape.txt"
  "$build/simulators/alfa/alfa-sim" --dir "$sim" > "$sim/alfa-sim.out" 2>&1 &
  reg_pid=$!
  wait_for_file "$sim/alfa-port" "$reg_pid" "$sim/alfa-sim.out" || :
  ini_set "$fiscal_ini" Fiscal FRIndex 4
  ini_set "$fiscal_ini" AlphaProject AdminPass ZEBQ
  ini_set "$fiscal_ini" AlphaProject.Com Name "$(cat "$sim/alfa-port")"
  ini_set "$fiscal_ini" AlphaProject.Com BaudRate 115200
  echo "The register: the Alfa-Project simulator on $(cat "$sim/alfa-port"); its journal: $sim/alfa-journal.txt; what it prints: $sim/alfa-tape.txt"
elif [ "$register" = Comreg ]; then
  # The ATOL driver stand-in registered for the driver layer (row 5, section
  # "Comreg"); the register lives inside it for as long as the desk runs.
  fp="$demo/Tools/Fptr10"
  mkdir -p "$fp"
  copy_lib "$build/simulators/fptr10/fptr10-sim.so" "$fp"
  register_class AddIn.Fptr10 "$fp/fptr10-sim.so"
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
  copy_lib "$build/simulators/drvfr/drvfr-sim.so" "$demo/Tools/Drivers"
  register_class Addin.DrvFR "$demo/Tools/Drivers/drvfr-sim.so"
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
elif [[ "$(ini_get "$fiscal_ini" Fiscal FRIndex)" =~ ^[1345]$ ]]; then
  # The last run's register simulator is gone with it: back to the emulator.
  ini_set "$fiscal_ini" Fiscal FRIndex 0
fi

if [ -n "$registry_text" ]; then
  registry="$sim/automation.ini"
  if ! [ -f "$registry" ] || [ "$(< "$registry")"$'\n' != "$registry_text" ]; then
    printf '%s' "$registry_text" > "$registry"
  fi
  export TILLPOST_AUTOMATION_REGISTRY="$registry"
fi

# The serial barcode scanner: the stand-in reads its scans from a FIFO (held
# open for writing by itself, so it never sees the end of its input).
settings="$demo/UserData/Config/Settings.ini"
[ -e "$settings" ] || : > "$settings"
if [ "$scanner" = 1 ]; then
  rm -f "$sim/scanner-port" "$sim/scanner-in"
  mkfifo "$sim/scanner-in"
  "$build/simulators/scanner/scanner-sim" --port-file "$sim/scanner-port" <> "$sim/scanner-in" > "$sim/scanner-sim.out" 2>&1 &
  scan_pid=$!
  wait_for_file "$sim/scanner-port" "$scan_pid" "$sim/scanner-sim.out" || :
  ini_set "$settings" BarCodeScanner EnableScanner 1
  ini_set "$settings" BarCodeScanner Protocol 0
  ini_set "$settings" BarCodeScanner Port "$(cat "$sim/scanner-port")"
  echo "The barcode scanner: $(cat "$sim/scanner-port"); scan with: echo CODE > $sim/scanner-in"
elif scanner_port=$(ini_get "$settings" BarCodeScanner Port) && [[ "${scanner_port,,}" == /dev/pts/* ]]; then
  # The last run's scanner stand-in is gone with it.
  ini_set "$settings" BarCodeScanner EnableScanner 0
fi

wait "$enrol_pid" || { echo "The enrolment of the demo point failed; see $demo/UserData/Log/" >&2; exit 1; }
enrol_pid=""
wait "$db_pid" || { echo "The demo databases could not be filled" >&2; exit 1; }
db_pid=""
ports=""
while read -r line; do ports+="$line "; done < "$sim/ports"
echo "Installation laid out in $demo; the stand-in server: $ports"
echo "Log in as \"demo\" with the password \"demo\"."
refuse_second_desk
status=0
started=$SECONDS
"$prog/Tillpost" "$@" || status=$?
# A second copy ends at once with status 0: another desk took the lock meanwhile.
[ "$status" = 0 ] && [ $((SECONDS - started)) -lt 30 ] && refuse_second_desk
exit "$status"
