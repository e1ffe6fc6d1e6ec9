#!/usr/bin/env bash
# Makes sure the test servers answer: those named by DROVEK_TEST_POSTGRES_URL
# and DROVEK_TEST_REDIS_URL, by default this machine's PostgreSQL (trust auth,
# database "test") and Redis on 127.0.0.1, which it starts when they are
# installed but down. Under CI=true a server that cannot be reached is an
# error; elsewhere the tests that need it skip.
set -uo pipefail

HOST=127.0.0.1 PG_PORT=5432 REDIS_PORT=6379
PG_URL=${DROVEK_TEST_POSTGRES_URL:-postgresql://postgres@$HOST:$PG_PORT/test}
REDIS_URL=${DROVEK_TEST_REDIS_URL:-redis://$HOST:$REDIS_PORT/0}

pg_up() { pg_isready -q -h "$HOST" -p "$PG_PORT" 2>/dev/null; }
redis_up() { redis-cli -h "$HOST" -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG; }

wait_for() {
  local check=$1
  for _ in $(seq 1 60); do "$check" && return 0; sleep 0.5; done
  return 1
}

if ! pg_up && command -v pg_ctlcluster >/dev/null && [[ -d /etc/postgresql ]]; then
  for version in $(ls /etc/postgresql); do
    pg_ctlcluster --skip-systemctl-redirect "$version" main start || true
  done
  wait_for pg_up
fi

# A freshly installed server wants password authentication and has no
# database "test": give the local test server trust auth and the database.
if pg_up && ! psql -h "$HOST" -p "$PG_PORT" -U postgres -d postgres -c 'select 1' >/dev/null 2>&1; then
  for hba in /etc/postgresql/*/main/pg_hba.conf; do
    [[ -f "$hba" ]] || continue
    sed -i -E 's/^(host\s+all\s+all\s+(127\.0\.0\.1\/32|::1\/128)\s+)\S+$/\1trust/' "$hba"
  done
  for version in $(ls /etc/postgresql); do
    pg_ctlcluster --skip-systemctl-redirect "$version" main reload || true
  done
  sleep 1
fi
if pg_up && ! psql -h "$HOST" -p "$PG_PORT" -U postgres -d test -c 'select 1' >/dev/null 2>&1; then
  psql -h "$HOST" -p "$PG_PORT" -U postgres -d postgres -c 'CREATE DATABASE test' >/dev/null 2>&1 || true
fi

if ! redis_up && command -v redis-server >/dev/null; then
  redis-server --daemonize yes --bind 127.0.0.1 --port "$REDIS_PORT" --save "" >/dev/null
  wait_for redis_up
fi

status=0
if psql "$PG_URL" -c 'select 1' >/dev/null 2>&1; then
  echo "PostgreSQL: reachable at $PG_URL"
else
  echo "PostgreSQL: NOT reachable at $PG_URL"; status=1
fi
if redis-cli -u "$REDIS_URL" ping 2>/dev/null | grep -q PONG; then
  echo "Redis: reachable at $REDIS_URL"
else
  echo "Redis: NOT reachable at $REDIS_URL"; status=1
fi
if [[ "${CI:-}" == "true" && $status != 0 ]]; then
  echo "CI=true: the test servers must be reachable" >&2
  exit 1
fi
exit 0
