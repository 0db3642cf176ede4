#!/usr/bin/env bash
# The build stamp in a small project of its own: a second build with nothing
# changed runs nothing; an edited source, also a new file, changes the stamp;
# a folder that changed without a newer source reruns it but leaves the
# header as it was (its includers do not rebuild), and the build after that
# runs nothing.
#   scripts/tests/build-stamp-test.sh <project source folder> [work folder]
set -uo pipefail
src=$1
work="${2:-$(mktemp -d)}"
rm -rf "$work"
mkdir -p "$work/src/cmake" "$work/src/foundation/src" "$work/src/cashier"
work="$(realpath "$work")"
export TZ=UTC

cp "$src/cmake/build_stamp.cmake" "$src/cmake/build_stamp_rule.cmake" "$src/cmake/build_info.h.in" "$work/src/cmake/"
cat > "$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(stamp NONE)
include(${CMAKE_SOURCE_DIR}/cmake/build_stamp_rule.cmake)
tillpost_build_stamp(stamp ${CMAKE_BINARY_DIR}/generated/build_info.h)
add_custom_target(all_stamp ALL DEPENDS stamp)
CMAKE
echo a > "$work/src/foundation/src/a.cpp"
echo b > "$work/src/cashier/b.cpp"
touch -d "2024-03-05 10:00:00" "$work/src/CMakeLists.txt" "$work/src/cmake/"* "$work/src/foundation/src/a.cpp"
touch -d "2024-03-05 11:00:00" "$work/src/cashier/b.cpp"

failures=0
check() { if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1: $3"; failures=$((failures + 1)); fi; }
header="$work/build/generated/build_info.h"
stamp() { sed -n 's/^#define TILLPOST_BUILD_TIME "\(.*\)"$/\1/p' "$header"; }
build() { cmake --build "$work/build" 2>&1; }

cmake -S "$work/src" -B "$work/build" -G Ninja > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
out=$(build)
check "first build writes the newest source's time" "$([ "$(stamp)" = "05.03.2024 11:00:00" ]; echo $?)" "stamp $(stamp); $out"

out=$(build)
check "nothing changed: nothing runs" "$(grep -q "no work to do" <<<"$out"; echo $?)" "$out"

# A file added and removed: its folder changed, no source did.
before=$(stat -c %Y.%N "$header")
touch "$work/src/cashier/gone.tmp" && rm "$work/src/cashier/gone.tmp"
out=$(build)
check "a folder that changed reruns the stamp" "$(grep -q "Build stamp" <<<"$out"; echo $?)" "$out"
check "which leaves the header as it was" \
  "$([ "$(stamp)" = "05.03.2024 11:00:00" ] && [ "$(stat -c %Y.%N "$header")" = "$before" ]; echo $?)" "stamp $(stamp)"
out=$(build)
check "and the next build runs nothing" "$(grep -q "no work to do" <<<"$out"; echo $?)" "$out"

# Times as the file system gives them.
time_of() { date -u -d "@$(stat -c %Y "$1")" +"%d.%m.%Y %H:%M:%S"; }
touch "$work/src/foundation/src/a.cpp"
out=$(build)
check "an edited source changes the stamp" \
  "$([ "$(stamp)" = "$(time_of "$work/src/foundation/src/a.cpp")" ]; echo $?)" "stamp $(stamp); $out"

mkdir -p "$work/src/cashier/new folder"
echo c > "$work/src/cashier/new folder/c.cpp"
out=$(build)
check "a new file in a new folder changes the stamp" \
  "$([ "$(stamp)" = "$(time_of "$work/src/cashier/new folder/c.cpp")" ]; echo $?)" "stamp $(stamp); $out"
out=$(build)
check "and is watched from then on" "$(grep -q "no work to do" <<<"$out"; echo $?)" "$out"
touch "$work/src/cashier/new folder/c.cpp"
out=$(build)
check "a change in it reruns the stamp" \
  "$(grep -q "Build stamp" <<<"$out" && [ "$(stamp)" = "$(time_of "$work/src/cashier/new folder/c.cpp")" ]; echo $?)" \
  "stamp $(stamp); $out"

[ "$failures" = 0 ] && { rm -rf "$work"; echo "build stamp: all checks passed"; exit 0; }
exit 1
