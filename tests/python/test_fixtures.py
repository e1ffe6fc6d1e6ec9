"""The shared fixtures reach real servers and clean up after themselves."""

import psycopg
import pytest
import redis

import conftest
from conftest import REDIS_DATABASES_PER_RUN, pg_schema_scope, redis_database_scope, redis_prefix_scope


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
            assert client.dbsize() == 0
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
