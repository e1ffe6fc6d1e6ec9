#!/usr/bin/env bash
# Installs what building drovek needs (and, with --test, what its tests need):
# Debian packages through apt-get, Python packages through pip.
set -euo pipefail

BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config python3-dev
  libsqlite3-dev libpq-dev libhiredis-dev nlohmann-json3-dev libfmt-dev libcctz-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev postgresql redis-server)

want=("${BUILD_PACKAGES[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${TEST_PACKAGES[@]}"); fi

SUDO=""
if [[ "$(id -u)" != 0 ]]; then SUDO="sudo"; fi

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
