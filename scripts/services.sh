# The servers of a test run; scripts/test.sh sources this file.
#
# test_servers_start: for DROVEK_TEST_POSTGRES_URL and DROVEK_TEST_REDIS_URL
# when set, checks that the server answers and changes nothing on it. For
# each one not set, starts a server of the run's own on a free loopback port
# and exports its URL: a redis-server, and a PostgreSQL cluster made with
# initdb (trust auth, database "test"), their files under build/test-servers.
# Under CI=true a server that cannot be reached is an error. Each server
# runs as a child of the calling shell, its pid noted the moment it exists;
# a start given up on (the server does not answer within
# DROVEK_TEST_SERVERS_WAIT seconds, default 60) is stopped before the next
# try on another port, so no server is left running that nothing records.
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
_started_redis_pid="" _started_postgres_pid="" _postgres_dir="" _spawned_pid=""

# A loopback port that nobody held a moment ago.
_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to DROVEK_TEST_SERVERS_WAIT seconds for a command to succeed.
_wait_for() {
  local tries=$((${DROVEK_TEST_SERVERS_WAIT:-60} * 2)) i
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}

# Starts "${@:2}" as a child of this shell, its output appended to the file
# $1, and sets _spawned_pid to its pid. Started with job control on, the
# child neither ignores SIGINT (a non-interactive shell's background
# commands otherwise do, from their first instruction, and the server's
# SIGINT is its fast shutdown) nor shares the terminal's process group, so
# an interrupt reaches the run, whose clean-up stops the server.
_spawn() {
  local log=$1 flags=$-
  shift
  set -m
  "$@" </dev/null >>"$log" 2>&1 &
  _spawned_pid=$!
  [[ "$flags" == *m* ]] || set +m
}

# Whether the process $1 runs (a zombie has ended).
_runs() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != Z ]]
}

# Sends signal $2 to the process $1 and waits for it to end; SIGKILL after
# 30 s.
_signal_and_wait() {
  local pid=$1 signal=$2
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 60); do _runs "$pid" || break; sleep 0.5; done
  if _runs "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  # Reaps it when it is a child of this shell.
  wait "$pid" 2>/dev/null || true
}

# Stops the process whose pid is $1 with signal $3 when it still runs in
# the directory $2 (so that a pid the system has since handed to another
# process is left alone).
_stop_pid() {
  local pid=$1 dir=$2 signal=$3
  [[ -n "$pid" && "$(readlink -f "/proc/$pid/cwd" 2>/dev/null)" == "$(readlink -f "$dir")" ]] || return 0
  _signal_and_wait "$pid" "$signal"
}

# Stops a server this shell started, with signal $2: while it is this
# shell's child its pid is its own, wherever it runs (a server stopped
# while starting may not have entered its directory yet).
_stop_child() {
  local pid=$1 signal=$2 stat ppid
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  read -r _ ppid _ <<<"$stat"
  [[ "$ppid" == "$$" ]] || return 0
  _signal_and_wait "$pid" "$signal"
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
    _spawn "$dir/redis.log" redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
      --daemonize no --dir "$dir" --logfile "$dir/redis.log"
    pid=$_spawned_pid
    _started_redis_pid=$pid
    echo "$pid $dir TERM" >"$TEST_SERVERS_DIR/redis.pid"
    if _wait_for redis-cli -p "$port" ping; then
      export DROVEK_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
      echo "Redis: the run's own redis-server (pid $pid) at $DROVEK_TEST_REDIS_URL"
      return 0
    fi
    _stop_started_redis
  done
  echo "Redis: could not start a redis-server of the run's own (see $dir/redis.log)" >&2
  return 1
}

_stop_started_redis() {
  if [[ -n "$_started_redis_pid" ]]; then
    _stop_child "$_started_redis_pid" TERM
    rm -f "$TEST_SERVERS_DIR/redis.pid"
    _started_redis_pid=""
  fi
}

_start_postgres() {
  local bin port pid
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$bin" ]]; then
    echo "PostgreSQL: no server installed (/usr/lib/postgresql/*/bin)" >&2
    return 1
  fi
  # PostgreSQL refuses to run as root: as root, the cluster runs as the
  # postgres system user, which then must own its directory. setpriv execs
  # the server itself, so that its pid is the one this shell started.
  local as_server=()
  if [[ "$(id -u)" == 0 ]]; then as_server=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi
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
  local fast=(-c fsync=off -c synchronous_commit=off -c full_page_writes=off)
  for _ in 1 2 3; do
    port=$(_free_port)
    _spawn "$_postgres_dir/server.log" "${as_server[@]}" "$bin/postgres" -D "$data" \
      -c listen_addresses=127.0.0.1 -c port="$port" -c unix_socket_directories="$_postgres_dir" "${fast[@]}"
    pid=$_spawned_pid
    _started_postgres_pid=$pid
    echo "$pid $data INT" >"$TEST_SERVERS_DIR/postgres.pid"
    if _wait_for "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" -d postgres -U postgres &&
      "$bin/psql" -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c 'CREATE DATABASE test' >/dev/null; then
      export DROVEK_TEST_POSTGRES_URL="postgresql://postgres@127.0.0.1:$port/test"
      echo "PostgreSQL: the run's own cluster (pid $pid, data in $data) at $DROVEK_TEST_POSTGRES_URL"
      return 0
    fi
    # Ended before the next try, which starts on the same data directory.
    _stop_started_postgres keep-data
  done
  echo "PostgreSQL: could not start a cluster of the run's own (see $_postgres_dir/server.log)" >&2
  _stop_started_postgres
  return 1
}

# Stops the cluster this shell started; its files go too unless $1 is
# keep-data.
_stop_started_postgres() {
  if [[ -n "$_started_postgres_pid" ]]; then
    # SIGINT: PostgreSQL's fast shutdown, which ends the sessions still open.
    _stop_child "$_started_postgres_pid" INT
    rm -f "$TEST_SERVERS_DIR/postgres.pid"
    _started_postgres_pid=""
  fi
  if [[ "${1:-}" != keep-data && -n "$_postgres_dir" ]]; then
    rm -rf "$_postgres_dir/data"
    [[ "$_postgres_dir" == "$TEST_SERVERS_DIR/postgres" ]] || rm -rf "$_postgres_dir"
  fi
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
  _stop_started_redis
  _stop_started_postgres
}
