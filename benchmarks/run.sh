#!/usr/bin/env bash
# Measures drovek against huey (both on SQLite), against PgQueuer and
# Procrastinate (all three on the PostgreSQL server of DROVEK_BENCH_POSTGRES_URL,
# else DROVEK_TEST_POSTGRES_URL, default postgresql://postgres@127.0.0.1:5432/test,
# in schemas each run makes and drops), against RQ and Dramatiq (all three on
# the Redis server of DROVEK_BENCH_REDIS_URL, else DROVEK_TEST_REDIS_URL,
# default redis://127.0.0.1:6379, databases 13 (drovek), 8 (RQ) and 9
# (Dramatiq), which each run empties before and after, refusing one that
# holds keys no run wrote; DROVEK_BENCH_REDIS_DB, DROVEK_BENCH_RQ_DB and
# DROVEK_BENCH_DRAMATIQ_DB choose others), against the machine's floors, and
# its remote executor against its local prefork pool, prints a table and
# writes benchmarks/results/latest.json. scripts/test.sh runs it at smoke
# size on the servers the tests ran on.
#
#   bash benchmarks/run.sh            full run in benchmarks/.venv (built here)
#   bash benchmarks/run.sh --smoke    tiny sizes, one repeat
#   bash benchmarks/run.sh --no-venv  use the current Python's installed drovek
#
# Other arguments go to bench.py (see `--help`).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
PYTHON=${PYTHON:-python3}

use_venv=1
args=()
for arg in "$@"; do
  if [[ "$arg" == "--no-venv" ]]; then use_venv=0; else args+=("$arg"); fi
done

pip_quiet=(-q --disable-pip-version-check --root-user-action=ignore)
# The peers' own dependencies at the versions the project pins.
export PIP_CONSTRAINT=${PIP_CONSTRAINT:-$root/constraints.txt}

if ((use_venv)); then
  venv="$here/.venv"
  [[ -x "$venv/bin/python" ]] || "$PYTHON" -m venv "$venv"
  py="$venv/bin/python"
  "$py" -m pip install "${pip_quiet[@]}" -r "$here/requirements.txt"
  echo "== installing drovek into benchmarks/.venv (the first build takes a few minutes)"
  # The machine is shared: the build takes at most four cores.
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
  # A build directory kept in the venv makes later installs incremental, so
  # every run measures the tree as it is now.
  "$py" -m pip install "${pip_quiet[@]}" --no-build-isolation \
    -Cbuild-dir="$venv/drovek-build" --force-reinstall "$root"
else
  py="$PYTHON"
  # Only the peers (and their drivers) are missing from a Python that
  # already has drovek.
  "$py" -c "import huey, pgqueuer, procrastinate, asyncpg, psycopg, psycopg_pool, rq, dramatiq, redis" 2>/dev/null \
    || "$py" -m pip install "${pip_quiet[@]}" -r "$here/requirements.txt"
fi

# The script's own folder leads sys.path; it holds no drovek, so the package
# comes from the installed one.
exec "$py" "$here/bench.py" ${args[@]+"${args[@]}"}
