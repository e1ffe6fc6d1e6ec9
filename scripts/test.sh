#!/usr/bin/env bash
# Installs everything the tests need, then runs them all: the C++ unit tests
# (a normal and an ASan+UBSan build, under CTest), the Python tests and the
# benchmark at smoke size. The Python package and the normal C++ tests come
# from one build (build/test): the package's own configuration, with the
# tests added. The Python package and the test tools go into a virtual
# environment of the checkout (DROVEK_TEST_VENV, default build/test-venv),
# never into the system's Python. Without DROVEK_TEST_POSTGRES_URL and
# DROVEK_TEST_REDIS_URL the run starts servers of its own and stops them
# when it ends (scripts/services.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
source scripts/stages.sh
stages_plan "installing packages and starting the test servers" \
  "building the Python package and the C++ tests (build/test)" \
  "C++ unit tests (build/test)" \
  "Python tests" \
  "the rest of the ASan+UBSan build of the C++ tests (build/test-sanitize)" \
  "C++ unit tests under ASan+UBSan (build/test-sanitize)" \
  "benchmark smoke run"
# However the run ends (a failed stage, the end, an interrupt), the
# sanitizer build is stopped if it still runs, the servers the run started
# are stopped and the time of each stage that ran is printed, with the
# stages that did not run.
source scripts/services.sh
source scripts/background_build.sh
trap 'status=$?; background_build_stop; test_servers_stop; stages_report "$status" "stage times ($cores cores)"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage "installing packages and starting the test servers"
bash scripts/install-deps.sh --test
test_servers_start

# The same versions every run, also of the packages pulled in indirectly and
# of those in the package's isolated build environment.
export PIP_CONSTRAINT="$PWD/constraints.txt"
VENV=${DROVEK_TEST_VENV:-build/test-venv}
[[ -x "$VENV/bin/python" ]] || "${PYTHON:-python3}" -m venv "$VENV"
PYTHON="$VENV/bin/python"

stage "building the Python package and the C++ tests (build/test)"
# The build directory is kept, so ctest finds the tests built with the
# package, and a second run rebuilds only what changed: the build runs in
# the venv, whose paths stay the same from one run to the next, rather than
# in an isolated environment made anew each time.
pip_quiet=(-q --disable-pip-version-check)
"$PYTHON" -m pip install "${pip_quiet[@]}" $("$PYTHON" -c \
  'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
"$PYTHON" -m pip install "${pip_quiet[@]}" --no-build-isolation -C build-dir=build/test \
  -C cmake.define.DROVEK_BUILD_TESTS=ON -C cmake.define.DROVEK_WERROR=ON ".[test]"

run_ctest() {
  ctest --test-dir "$1" -j "$cores" --output-on-failure --timeout 600
}

# The ASan+UBSan build compiles for as long as the normal one, and the
# tests after it spend most of their time waiting on workers and servers:
# the build runs beside them, at the lowest priority, on the processor time
# they leave idle, so that the tests run as they would alone.
cmake -S . -B build/test-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDROVEK_SANITIZE=ON \
  -DDROVEK_BUILD_TESTS=ON -DDROVEK_BUILD_PYTHON=OFF -DDROVEK_WERROR=ON >/dev/null
# --quiet: the compiler's messages only, not a line per file.
background_build_start build/test-sanitize.log nice -n 19 cmake --build build/test-sanitize -j "$cores" -- --quiet

stage "C++ unit tests (build/test)"
run_ctest build/test
test_servers_check_empty
# The cases that need a failed step undone are not instantiated on Redis.
sql_only=$(ctest --test-dir build/test -N -R '^SqlOnly/' | grep -c 'Test *#' || true)
echo "Redis: the $((sql_only / 2)) storage cases that need a failed step undone run on SQLite and PostgreSQL" \
  "only (a Redis script keeps what it wrote before a failing command)"

stage "Python tests"
# -P: import drovek from the installed package, not from the source tree.
# The tests spend most of their time waiting on workers and servers, so they
# run in twice as many processes as there are cores, up to 8: each process
# takes two Redis databases of its own from 15 down (tests/python/conftest.py),
# all sixteen of a default server with eight.
"$PYTHON" -P -m pytest -q -n "$((2 * cores < 8 ? 2 * cores : 8))" tests/python
test_servers_check_empty

stage "the rest of the ASan+UBSan build of the C++ tests (build/test-sanitize)"
background_build_wait "ASan+UBSan build"

stage "C++ unit tests under ASan+UBSan (build/test-sanitize)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/test-sanitize
test_servers_check_empty

stage "benchmark smoke run"
# Tiny sizes on the package installed above, so the benchmark cannot rot.
# On the servers the tests ran on.
PYTHON="$PYTHON" DROVEK_BENCH_POSTGRES_URL="$DROVEK_TEST_POSTGRES_URL" DROVEK_BENCH_REDIS_URL="$DROVEK_TEST_REDIS_URL" \
  bash benchmarks/run.sh --smoke --no-venv
test_servers_check_empty

