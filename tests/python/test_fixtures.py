"""The shared fixtures reach real servers and clean up after themselves."""

import subprocess
import sys

import psycopg
import pytest
import redis

import conftest
import redis_scratch
from conftest import (REDIS_DATABASES_PER_RUN, pg_schema_scope, redis_database_number, redis_database_scope,
                      redis_prefix_scope)
from test_worker_faults import OwnRedisServer
from test_worker_support import child_env


def test_pg_schema_is_usable_then_dropped():
    with pg_schema_scope() as (url, schema):
        with psycopg.connect(url, autocommit=True) as conn:
            conn.execute(f'CREATE TABLE "{schema}".probe (id int)')
            conn.execute(f'INSERT INTO "{schema}".probe VALUES (1)')
            assert conn.execute(f'SELECT id FROM "{schema}".probe').fetchall() == [(1,)]
    with psycopg.connect(url) as conn:
        found = conn.execute("SELECT count(*) FROM pg_namespace WHERE nspname = %s", (schema,)).fetchone()
    assert found == (0,)


def test_redis_prefix_keys_are_removed_on_exit():
    with redis_prefix_scope() as (url, prefix):
        client = redis.Redis.from_url(url)
        client.set(prefix + "a", "1")
        client.hset(prefix + "b", "f", "v")
        assert sorted(client.scan_iter(match=prefix + "*")) == [(prefix + "a").encode(), (prefix + "b").encode()]
    assert list(client.scan_iter(match=prefix + "*")) == []
    client.close()


def test_a_tests_redis_databases_are_its_own_and_emptied_on_exit():
    with redis_database_scope() as first, redis_database_scope(1) as second:
        clients = [redis.Redis.from_url(url) for url in (first, second)]
        for client, value in zip(clients, "ab"):
            assert client.keys() == [redis_scratch.MARK.encode()]
            client.set("drovek:probe", value)
        assert [client.get("drovek:probe") for client in clients] == [b"a", b"b"]
    assert first != second and [client.dbsize() for client in clients] == [0, 0]
    for client in clients:
        client.close()
    with pytest.raises(ValueError, match=f"^a test has at most {REDIS_DATABASES_PER_RUN} Redis databases"):
        with redis_database_scope(REDIS_DATABASES_PER_RUN):
            pass


@pytest.mark.parametrize("ci, outcome", [("true", pytest.fail.Exception), ("", pytest.skip.Exception)])
def test_an_unreachable_server_fails_under_ci_and_skips_elsewhere(monkeypatch, ci, outcome):
    monkeypatch.setenv("CI", ci)
    monkeypatch.setattr(conftest, "POSTGRES_URL", "postgresql://postgres@127.0.0.1:1/test")
    monkeypatch.setattr(conftest, "REDIS_URL", "redis://127.0.0.1:1/0")
    for scope in (conftest.pg_schema_scope, conftest.redis_prefix_scope, conftest.redis_database_scope):
        with pytest.raises(outcome, match="unreachable"):
            with scope():
                pass


# Run by a pytest of its own under xdist: notes the Redis databases of each
# worker it runs on, touching none of them.
_WORKER_PROBE = """
import os
from conftest import redis_database_number

def test_note_the_workers_databases():
    with open(os.path.join(os.environ["PROBE_DIR"], os.environ["PYTEST_XDIST_WORKER"]), "w") as noted:
        noted.write(f"{redis_database_number(0)} {redis_database_number(1)}")
"""


def run_probe(tmp_path, first_database, *arguments):
    """A pytest of its own on _WORKER_PROBE with these fixtures, whose run
    starts at Redis database `first_database`."""
    (tmp_path / "test_probe.py").write_text(_WORKER_PROBE)
    env = {**child_env(), "PROBE_DIR": str(tmp_path), "DROVEK_TEST_REDIS_DB": str(first_database)}
    return subprocess.run([sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           "--basetemp", str(tmp_path / "basetemp"), *arguments, "test_probe.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)


def test_each_xdist_worker_has_a_pair_of_redis_databases_of_its_own(tmp_path):
    done = run_probe(tmp_path, 9, "-n", "3", "--dist", "each")
    assert done.returncode == 0, done.stdout + done.stderr
    noted = {path.name: path.read_text() for path in tmp_path.glob("gw*")}
    assert noted == {"gw0": "9 8", "gw1": "7 6", "gw2": "5 4"}


def redis_databases():
    """How many databases the test Redis server has."""
    try:
        with redis.Redis.from_url(conftest.REDIS_URL, socket_connect_timeout=5) as client:
            return int(client.config_get("databases")["databases"])
    except redis.RedisError as error:
        conftest._server_unavailable("Redis", error)


@pytest.mark.parametrize("first, workers", [("below", 2), ("past the last", 1)])
def test_a_run_with_too_few_redis_databases_for_its_workers_is_refused_before_any_test(tmp_path, first, workers):
    databases = redis_databases()
    # Too few numbers from the first down to 0, or a first the server has not.
    first_database = 2 * workers - 2 if first == "below" else databases
    arguments = ["-n", str(workers)] if workers > 1 else []
    done = run_probe(tmp_path, first_database, *arguments)
    assert done.returncode == pytest.ExitCode.USAGE_ERROR, done.stdout + done.stderr
    assert (f"ERROR: {workers} test process(es) need {2 * workers} Redis databases, numbers "
            f"DROVEK_TEST_REDIS_DB={first_database} down to {first_database - 2 * workers + 1}, but the server at "
            f"{redis_scratch.server_of(conftest.REDIS_URL)} has databases 0 to {databases - 1}") in done.stderr
    assert not list(tmp_path.glob("gw*"))


# Run by a pytest of its own: takes its Redis database, writes in it, and
# dies inside the test as a killed run does, before anything is given back.
_KILLED_RUN = """
import os
import redis
from conftest import redis_database_scope

def test_dies_inside_its_database():
    with redis_database_scope() as url:
        redis.Redis.from_url(url).set("drovek:left", "1")
        os._exit(9)
"""


@pytest.fixture
def own_database(tmp_path, monkeypatch):
    """A client on this process's first Redis database, outside any test's
    scope, on a redis-server of the test's own that the fixtures (and the
    runs the test starts) use meanwhile: the test plays someone else who
    writes there, and the keys it leaves meet no other test's run."""
    server = OwnRedisServer(tmp_path / "redis")
    server.start()
    monkeypatch.setattr(conftest, "REDIS_URL", server.url)
    monkeypatch.setenv("DROVEK_TEST_REDIS_URL", server.url)
    client = redis.Redis.from_url(conftest.redis_database_url(redis_database_number(0)), socket_connect_timeout=5)
    try:
        yield client
    finally:
        client.close()
        server.kill()


def test_a_redis_database_holding_keys_no_run_wrote_is_refused_and_kept(own_database):
    own_database.set("app:settings", "theirs")
    with pytest.raises(pytest.fail.Exception, match=(
            rf"^Redis database {redis_database_number(0)} at \S+ holds 1 key\(s\) that no drovek test or benchmark "
            r"run wrote; .* choose empty databases with DROVEK_TEST_REDIS_DB$")):
        with redis_database_scope():
            pass
    assert own_database.keys() == [b"app:settings"]


def test_a_run_whose_redis_databases_hold_keys_no_run_wrote_is_refused_before_any_test(tmp_path, own_database):
    own_database.set("app:settings", "theirs")
    first = redis_database_number(0)
    done = run_probe(tmp_path, first)
    assert done.returncode == pytest.ExitCode.USAGE_ERROR, done.stdout + done.stderr
    server = redis_scratch.server_of(conftest.REDIS_URL)
    assert (f"ERROR: Redis databases {first} down to {first - 1} at {server} are this run's, but {first} "
            "(1 key(s)) hold keys that no drovek test or benchmark run wrote") in done.stderr
    assert not list(tmp_path.glob("gw*"))
    assert own_database.keys() == [b"app:settings"]


def test_a_run_killed_inside_a_test_leaves_a_database_the_next_run_empties(tmp_path, own_database):
    (tmp_path / "test_killed.py").write_text(_KILLED_RUN)
    env = {**child_env(), "DROVEK_TEST_REDIS_DB": str(redis_database_number(0))}
    done = subprocess.run([sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           "--basetemp", str(tmp_path / "basetemp"), "test_killed.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 9, done.stdout + done.stderr
    assert sorted(own_database.keys()) == sorted([b"drovek:left", redis_scratch.MARK.encode()])
    with redis_database_scope() as url:
        assert url.endswith(f"/{redis_database_number(0)}")
        assert own_database.keys() == [redis_scratch.MARK.encode()]
    assert own_database.dbsize() == 0
