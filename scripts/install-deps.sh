#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, and any
# packages named as arguments, skipping what is there: one apt-get update and
# one install for all that is missing, nothing when nothing is.
set -euo pipefail

packages=(cmake g++ make pkg-config libgl-dev
          qt6-base-dev qt6-webengine-dev
          fonts-noto-cjk xvfb xauth
          qt6-qpa-plugins
          curl mpg123 openssl
          libpsl-dev
          sqlite3 tinyproxy microsocks iproute2
          openbox wmctrl xdotool libxcb1-dev qt6-translations-l10n
          libtag1-dev xdg-utils
          # Tests only: they read the saved songs' tags back as users' tools do.
          python3-mutagen eyed3
          "$@")

missing=()
declare -A seen=()
for p in "${packages[@]}"; do
    [ -z "${seen[$p]:-}" ] || continue
    seen[$p]=1
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
# Waits for another apt or dpkg (an unattended upgrade) instead of failing at once.
$sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}"
