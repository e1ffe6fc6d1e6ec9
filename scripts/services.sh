# The servers of a test run; scripts/test.sh sources this file.
#
# test_servers_start: for DROVEK_TEST_POSTGRES_URL and DROVEK_TEST_REDIS_URL
# when set, checks that the server answers and changes nothing on it. For
# each one not set, starts a server of the run's own on a free loopback port
# and exports its URL: a redis-server, and a PostgreSQL cluster made with
# initdb (trust auth, database "test"), their files under build/test-servers.
# Under CI=true a server that cannot be reached is an error.
#
# test_servers_check_empty: fails when the tests left keys or schemas on a
# server the run started.
#
# test_servers_stop: stops the servers test_servers_start started, by their
# pids, and only those. The caller runs it on every way out (a trap on EXIT).
#
# Nothing here starts, stops or configures a server that the run did not
# start itself.

TEST_SERVERS_DIR="$(pwd -P)/build/test-servers"
_started_redis_pid="" _started_postgres_pid="" _postgres_dir=""

# A loopback port that nobody held a moment ago.
_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 30 s for a command to succeed.
_wait_for() {
  for _ in $(seq 1 60); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}

# Stops the process whose pid is $1 with signal $3 when it still runs in
# the directory $2 (so that a pid the system has since handed to another
# process is left alone); SIGKILL after 30 s.
_stop_pid() {
  local pid=$1 dir=$2 signal=$3
  [[ -n "$pid" && "$(readlink -f "/proc/$pid/cwd" 2>/dev/null)" == "$(readlink -f "$dir")" ]] || return 0
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.5; done
  kill -KILL "$pid" 2>/dev/null || true
}

# A run killed before its own clean-up leaves its servers running: they are
# this checkout's, found by the pids it noted.
_stop_left_over() {
  local noted pid dir signal
  for noted in "$TEST_SERVERS_DIR"/*.pid; do
    [[ -f "$noted" ]] || continue
    read -r pid dir signal <"$noted"
    _stop_pid "$pid" "$dir" "$signal"
    case "$dir" in /tmp/drovek-test-postgres.*/data) rm -rf "${dir%/data}" ;; esac
    rm -f "$noted"
  done
}

_start_redis() {
  local dir="$TEST_SERVERS_DIR/redis" port pid
  mkdir -p "$dir"
  for _ in 1 2 3; do
    port=$(_free_port)
    rm -f "$dir/redis.pid"
    redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --daemonize yes \
      --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" || continue
    if _wait_for redis-cli -p "$port" ping && _wait_for test -s "$dir/redis.pid"; then
      pid=$(cat "$dir/redis.pid")
      _started_redis_pid=$pid
      echo "$pid $dir TERM" >"$TEST_SERVERS_DIR/redis.pid"
      export DROVEK_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
      echo "Redis: the run's own redis-server (pid $pid) at $DROVEK_TEST_REDIS_URL"
      return 0
    fi
  done
  echo "Redis: could not start a redis-server of the run's own (see $dir/redis.log)" >&2
  return 1
}

_start_postgres() {
  local bin port pid
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$bin" ]]; then
    echo "PostgreSQL: no server installed (/usr/lib/postgresql/*/bin)" >&2
    return 1
  fi
  # PostgreSQL refuses to run as root: as root, the cluster runs as the
  # postgres system user, which then must own its directory.
  local as_server=()
  if [[ "$(id -u)" == 0 ]]; then as_server=(runuser -u postgres --); fi
  _postgres_dir="$TEST_SERVERS_DIR/postgres"
  mkdir -p "$_postgres_dir"
  if ((${#as_server[@]})); then chown postgres: "$_postgres_dir"; fi
  if ! "${as_server[@]}" test -w "$_postgres_dir"; then
    # A checkout the postgres user cannot reach (under /root, say).
    _postgres_dir=$(mktemp -d /tmp/drovek-test-postgres.XXXXXX)
    if ((${#as_server[@]})); then chown postgres: "$_postgres_dir"; fi
  fi
  local data="$_postgres_dir/data"
  "${as_server[@]}" "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$_postgres_dir/initdb.log" 2>&1 || {
    echo "PostgreSQL: initdb failed (see $_postgres_dir/initdb.log)" >&2
    return 1
  }
  # A scratch cluster: nothing in it needs to outlive a crash of the machine.
  local fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  for _ in 1 2 3; do
    port=$(_free_port)
    if "${as_server[@]}" "$bin/pg_ctl" -D "$data" -l "$_postgres_dir/server.log" -w -t 60 -s \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$_postgres_dir' $fast" start; then
      pid=$(head -n 1 "$data/postmaster.pid")
      _started_postgres_pid=$pid
      echo "$pid $data INT" >"$TEST_SERVERS_DIR/postgres.pid"
      "$bin/psql" -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c 'CREATE DATABASE test' >/dev/null
      export DROVEK_TEST_POSTGRES_URL="postgresql://postgres@127.0.0.1:$port/test"
      echo "PostgreSQL: the run's own cluster (pid $pid, data in $data) at $DROVEK_TEST_POSTGRES_URL"
      return 0
    fi
  done
  echo "PostgreSQL: could not start a cluster of the run's own (see $_postgres_dir/server.log)" >&2
  return 1
}

test_servers_start() {
  mkdir -p "$TEST_SERVERS_DIR"
  _stop_left_over
  rm -rf "$TEST_SERVERS_DIR/redis" "$TEST_SERVERS_DIR/postgres"
  local status=0
  if [[ -z "${DROVEK_TEST_REDIS_URL:-}" ]]; then
    _start_redis || return 1
  elif redis-cli -u "$DROVEK_TEST_REDIS_URL" ping 2>/dev/null | grep -q PONG; then
    echo "Redis: the server of DROVEK_TEST_REDIS_URL answers"
  else
    echo "Redis: the server of DROVEK_TEST_REDIS_URL does NOT answer"
    status=1
  fi
  if [[ -z "${DROVEK_TEST_POSTGRES_URL:-}" ]]; then
    _start_postgres || return 1
  elif psql "$DROVEK_TEST_POSTGRES_URL" -c 'select 1' >/dev/null 2>&1; then
    echo "PostgreSQL: the server of DROVEK_TEST_POSTGRES_URL answers"
  else
    echo "PostgreSQL: the server of DROVEK_TEST_POSTGRES_URL does NOT answer"
    status=1
  fi
  if [[ "${CI:-}" == "true" && $status != 0 ]]; then
    echo "CI=true: the test servers must be reachable" >&2
    return 1
  fi
  return 0
}

# On the servers the run started itself, which held nothing before it:
# fails, naming them, when tests left keys or schemas behind. A test that
# leaves something there would leave it on a server named by URL too.
test_servers_check_empty() {
  local left=""
  if [[ -n "$_started_redis_pid" ]]; then
    left+=$(redis-cli -u "$DROVEK_TEST_REDIS_URL" info keyspace | grep '^db' || true)
  fi
  if [[ -n "$_started_postgres_pid" ]]; then
    left+=$(psql "$DROVEK_TEST_POSTGRES_URL" -Atc "SELECT 'schema ' || nspname FROM pg_namespace
      WHERE nspname NOT IN ('public', 'information_schema') AND nspname NOT LIKE 'pg\_%'")
  fi
  if [[ -n "$left" ]]; then
    echo "the tests left behind what they wrote:" >&2
    echo "$left" >&2
    return 1
  fi
}

test_servers_stop() {
  if [[ -n "$_started_redis_pid" ]]; then
    _stop_pid "$_started_redis_pid" "$TEST_SERVERS_DIR/redis" TERM
    rm -f "$TEST_SERVERS_DIR/redis.pid"
    _started_redis_pid=""
  fi
  if [[ -n "$_started_postgres_pid" ]]; then
    # SIGINT: PostgreSQL's fast shutdown, which ends the sessions still open.
    _stop_pid "$_started_postgres_pid" "$_postgres_dir/data" INT
    rm -f "$TEST_SERVERS_DIR/postgres.pid"
    rm -rf "$_postgres_dir/data"
    [[ "$_postgres_dir" == "$TEST_SERVERS_DIR/postgres" ]] || rm -rf "$_postgres_dir"
    _started_postgres_pid=""
  fi
}
