#!/usr/bin/env bash
# Installs everything the tests need, then runs them all: the C++ unit tests
# (a normal and an ASan+UBSan build, under CTest) and the Python tests.
# The Python package and the test tools go into a virtual environment of
# the checkout (DROVEK_TEST_VENV, default build/test-venv), never into the
# system's Python.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
bash scripts/services.sh

jobs=$(nproc)
# The same versions every run, also of the packages pulled in indirectly and
# of those in the package's isolated build environment.
export PIP_CONSTRAINT="$PWD/constraints.txt"
VENV=${DROVEK_TEST_VENV:-build/test-venv}
[[ -x "$VENV/bin/python" ]] || "${PYTHON:-python3}" -m venv "$VENV"
PYTHON="$VENV/bin/python"

echo "== building and installing the Python package"
"$PYTHON" -m pip install -q --disable-pip-version-check ".[test]"

run_ctest() {
  local dir=$1; shift
  echo "== C++ unit tests ($dir)"
  cmake -S . -B "$dir" -G Ninja -DDROVEK_BUILD_TESTS=ON -DDROVEK_BUILD_PYTHON=OFF -DDROVEK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}
run_ctest build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/test-sanitize -DCMAKE_BUILD_TYPE=Debug -DDROVEK_SANITIZE=ON

echo "== Python tests"
# -P: import drovek from the installed package, not from the source tree.
"$PYTHON" -P -m pytest -q tests/python

echo "== benchmark smoke run"
# Tiny sizes on the package installed above, so the benchmark cannot rot.
PYTHON="$PYTHON" bash benchmarks/run.sh --smoke --no-venv
