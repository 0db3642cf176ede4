#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 zlib1g-dev libssl-dev openssl libcurl4-openssl-dev libseccomp-dev
  nlohmann-json3-dev libarchive-dev libcups2-dev libkainjow-mustache-dev cups-daemon cups-client
  libxlsxwriter-dev libshp-dev python3
  fonts-dejavu-core poppler-utils
  qt6-base-dev qt6-webengine-dev libgl-dev qt6-translations-l10n
  rsync
  clang libclang-rt-14-dev lld
  xvfb xauth xdotool xclip
  strace
)

# One query for all of them, so a start with nothing missing stays quick.
# dpkg-query exits non-zero when any of them is unknown to it: that is the
# case this script exists for, so its status is not ours to die on.
query=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
installed=" $(awk '$2 == "ii" { sub(/:.*/, "", $1); printf "%s ", $1 }' <<<"$query")"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -q; then
  echo "install-deps: apt-get update failed; the packages ${missing[*]} are not installed" >&2
  exit 1
fi
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
