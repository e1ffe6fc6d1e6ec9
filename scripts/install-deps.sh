#!/usr/bin/env bash
# Installs the Debian packages that building drovek needs (and, with --test,
# those its tests need) through apt-get. The scripts that call it install the
# Python packages with pip into virtual environments.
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
# Python packages go into virtual environments; Debian's own Python can make
# them only with python3-venv.
if ! python3 -c "import ensurepip, venv" >/dev/null 2>&1; then missing+=(python3-venv); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  # Another apt-get (a second checkout's run, the system's own updates) may
  # hold apt's locks for a while: the install waits for them up to five
  # minutes, and so does the update, which fails at once on a held lock
  # whatever its timeout, by trying again; any other failure ends the run
  # at once, with apt's own status.
  for try in $(seq 1 60); do
    status=0
    output=$($SUDO apt-get update -qq 2>&1) || status=$?
    [[ -z "$output" ]] || printf '%s\n' "$output" >&2
    ((status)) || break
    if [[ "$output" != *"Could not get lock"* ]] || ((try == 60)); then exit "$status"; fi
    sleep 5
  done
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
