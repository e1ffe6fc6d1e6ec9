#!/usr/bin/env bash
# Runs the demo on a fresh Debian machine: installs the build dependencies,
# builds and installs drovek into a virtual environment outside the tree
# (DROVEK_DEMO_VENV, default ~/.cache/drovek-demo-venv), then runs
# examples/demo.py, which exits by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

VENV="${DROVEK_DEMO_VENV:-$HOME/.cache/drovek-demo-venv}"
# Kept beside the venv, so that a second run rebuilds only what changed.
BUILD_DIR="${VENV%/}-build"
export PIP_CONSTRAINT="$PWD/constraints.txt"
pip_quiet=(-q --disable-pip-version-check)
if [[ ! -x "$VENV/bin/python" ]]; then python3 -m venv "$VENV"; fi
# The build runs in the venv, whose paths stay the same from one run to the
# next, rather than in an isolated environment made anew each time: that
# would make every file look new to the kept build.
"$VENV/bin/python" -m pip install "${pip_quiet[@]}" $("$VENV/bin/python" -c \
  'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
if [[ -d "$BUILD_DIR" ]]; then
  echo "building drovek's C++ extension in $BUILD_DIR (only what changed since the last run)"
else
  echo "building drovek's C++ extension in $BUILD_DIR; the first build takes about 7 minutes on two cores (less with more) and prints nothing meanwhile"
fi
"$VENV/bin/python" -m pip install "${pip_quiet[@]}" --no-build-isolation -C build-dir="$BUILD_DIR" .
# Run from a directory without the source package, so the installed one is used.
cd examples && "$VENV/bin/python" -P demo.py
