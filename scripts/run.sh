#!/usr/bin/env bash
# Installs what is missing, builds, lays out a local installation under
# build/demo/ and starts the workstation on its embedded defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${TILLPOST_BUILD_DIR:-$root/build}"
cmake -S . -B "$build" -G Ninja ${TILLPOST_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"

demo="$build/demo"
prog="$demo/Program"
mkdir -p "$prog/Fiscal" "$prog/PlasticPlg"
for d in Config Flags Log Pays SMS Database Encashments Cert cef Temp; do mkdir -p "$demo/UserData/$d"; done
for d in ReceiptTemplates Reports Fonts; do mkdir -p "$demo/Data/$d"; done
for d in Updater cwRsync Firewall; do mkdir -p "$demo/Tools/$d"; done
mkdir -p "$demo/Site"

# Installation files; existing configuration is kept.
(cd install && find . -type f) | while read -r f; do
  target="$demo/$f"
  if [ ! -e "$target" ]; then
    mkdir -p "$(dirname "$target")"
    cp "install/$f" "$target"
  fi
done
chmod 600 "$demo/UserData/Config/Keys.ini"

# The built programs and plug-ins (the register emulator among them).
cp -a "$build/Program/." "$prog/"

# The databases an installation starts with; existing tables and rows are kept.
"$build/tools/mkdb/mkdb" "$demo/UserData/Database"

echo "Installation laid out in $demo"
if [ -x "$prog/Tillpost" ]; then
  exec "$prog/Tillpost" "$@"
fi
echo "The workstation program is not built yet; the layout above is ready for it."
