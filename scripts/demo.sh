#!/usr/bin/env bash
# Runs the demo on a fresh Debian machine: installs the build dependencies,
# builds and installs drovek into a virtual environment outside the tree
# (DROVEK_DEMO_VENV, default ~/.cache/drovek-demo-venv), then runs
# examples/demo.py, which exits by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

VENV="${DROVEK_DEMO_VENV:-$HOME/.cache/drovek-demo-venv}"
if [[ ! -x "$VENV/bin/python" ]]; then python3 -m venv "$VENV"; fi
PIP_CONSTRAINT="$PWD/constraints.txt" "$VENV/bin/pip" install -q .
# Run from a directory without the source package, so the installed one is used.
cd examples && "$VENV/bin/python" -P demo.py
