#!/usr/bin/env bash
# Runs scripts/install-deps.sh (or the script given) against stand-ins of
# dpkg-query, apt-get, sudo and id on the PATH and checks what it asks to
# install.
#   scripts/tests/install-deps-test.sh [script] [work folder]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script="$(realpath "${1:-$here/../install-deps.sh}")"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
work="$(realpath "$work")"
bin="$work/bin"
mkdir -p "$bin"

# dpkg-query -W -f=FORMAT names...: a package in "unknown" is not in the
# database (message, exit 1, as dpkg-query does), one in "absent" is known
# but not installed, every other one is installed.
cat > "$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
fmt='${Package}\n'
names=()
for a in "$@"; do
  case "$a" in
    -W|--show) ;;
    -f=*|--showformat=*) fmt=${a#*=} ;;
    -*) ;;
    *) names+=("$a") ;;
  esac
done
# The lists read once, looked up without a process per package: a loaded
# machine forks slowly.
mapfile -t list < "$STUB_DIR/unknown"
unknown=" ${list[*]} "
mapfile -t list < "$STUB_DIR/absent"
absent=" ${list[*]} "
rc=0
for n in "${names[@]}"; do
  if [[ "$unknown" == *" $n "* ]]; then
    echo "dpkg-query: no packages found matching $n" >&2
    rc=1
    continue
  fi
  if [[ "$absent" == *" $n "* ]]; then status="unknown ok not-installed"; abbrev="un "
  else status="install ok installed"; abbrev="ii "; fi
  line=${fmt//'${Package}'/$n}
  line=${line//'${Status}'/$status}
  line=${line//'${db:Status-Abbrev}'/$abbrev}
  printf '%b' "$line"
done
exit $rc
STUB
# apt-get records each call; "install" fails when apt-fails exists.
cat > "$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$STUB_DIR/apt-calls"
case " $* " in *" install "*) [ -e "$STUB_DIR/apt-fails" ] && { echo "E: Unable to locate package" >&2; exit 100; } ;; esac
exit 0
STUB
cat > "$bin/sudo" <<'STUB'
#!/usr/bin/env bash
echo "sudo $1" >> "$STUB_DIR/sudo-calls"
exec "$@"
STUB
cat > "$bin/id" <<'STUB'
#!/usr/bin/env bash
[ "${1:-}" = -u ] && { cat "$STUB_DIR/uid"; exit 0; }
exec /usr/bin/id "$@"
STUB
chmod +x "$bin"/*

failures=0
check() {  # check NAME CONDITION-RESULT MESSAGE
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; failures=$((failures + 1)); fi
}

# run CASE UID "unknown..." "absent..." [apt-fails]: runs the script; sets out, rc, calls.
run_case() {
  export STUB_DIR="$work/$1"
  rm -rf "$STUB_DIR"
  mkdir -p "$STUB_DIR"
  echo "$2" > "$STUB_DIR/uid"
  tr ' ' '\n' <<<"$3" | sed '/^$/d' > "$STUB_DIR/unknown"
  tr ' ' '\n' <<<"$4" | sed '/^$/d' > "$STUB_DIR/absent"
  : > "$STUB_DIR/apt-calls"
  [ "${5:-}" = apt-fails ] && touch "$STUB_DIR/apt-fails"
  out=$(PATH="$bin:$PATH" bash "$script" 2>&1)
  rc=$?
  calls=$(cat "$STUB_DIR/apt-calls")
}
# The packages asked for by the last apt-get install, sorted, one line.
installed_asked() { grep -E '(^| )install ' <<<"$calls" | tail -1 | tr ' ' '\n' | grep -v '^-' | grep -vx install | sort | tr '\n' ' '; }

# 1. Two packages unknown to dpkg, one known but removed: exactly those three are installed.
run_case some-missing 0 "xauth strace" "rsync"
check "some missing: exit 0" "$([ "$rc" = 0 ]; echo $?)" "exit $rc: $out"
check "some missing: the package lists are updated" "$(grep -qx 'update -q' <<<"$calls"; echo $?)" "apt-get calls: $calls"
check "some missing: exactly the missing ones asked for" \
  "$([ "$(installed_asked)" = "rsync strace xauth " ]; echo $?)" "asked for: $(installed_asked)"
check "some missing: says what it installs" "$(grep -q 'rsync' <<<"$out"; echo $?)" "output: $out"

# 2. Everything installed: no apt-get at all.
run_case all-installed 0 "" ""
check "all installed: exit 0" "$([ "$rc" = 0 ]; echo $?)" "exit $rc: $out"
check "all installed: no apt-get" "$([ -z "$calls" ]; echo $?)" "apt-get calls: $calls"

# 3. Not root: apt-get runs through sudo.
run_case not-root 1000 "cmake" ""
check "not root: apt-get through sudo" "$(grep -q 'sudo apt-get' "$STUB_DIR/sudo-calls" 2>/dev/null; echo $?)" \
  "sudo calls: $(cat "$STUB_DIR/sudo-calls" 2>/dev/null)"
check "not root: cmake asked for" "$([ "$(installed_asked)" = "cmake " ]; echo $?)" "asked for: $(installed_asked)"

# 4. apt-get fails: the script fails and names the packages.
run_case apt-fails 0 "xdotool" "" apt-fails
check "apt-get fails: non-zero exit" "$([ "$rc" != 0 ]; echo $?)" "exit 0: $out"
check "apt-get fails: the package is named" "$(awk 'tolower($0) ~ /fail/ && /xdotool/ { f = 1 } END { exit !f }' <<<"$out"; echo $?)" "output: $out"

[ "$failures" = 0 ] && { rm -rf "$work"; echo "install-deps: all cases passed"; exit 0; }
echo "install-deps: $failures check(s) failed (stand-ins in $work)"
exit 1
