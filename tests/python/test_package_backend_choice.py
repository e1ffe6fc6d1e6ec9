"""drovek.Queue picks its store from its URL when no backend is named, and
refuses a backend and URL that disagree or an option the backend does not
take, rather than quietly opening a local SQLite file."""

import os
import socket

import pytest

import drovek
from conftest import pg_schema_scope, redis_database_scope

PG = "postgresql://postgres@127.0.0.1:5432/test"


def opened_backend(queue, directory):
    """Which store the queue opened, seen from outside: Redis alone has no
    schema, and SQLite alone makes its file."""
    if queue.migrate()["schemaless"]:
        return "redis"
    return "sqlite" if os.path.exists(os.path.join(directory, ".drovek", "drovek.db")) else "postgres"


@pytest.mark.parametrize("arguments, chosen", [
    pytest.param(lambda pg, schema, redis: {}, "sqlite", id="no URL"),
    pytest.param(lambda pg, schema, redis: {"db_url": redis}, "redis", id="a redis URL"),
    pytest.param(lambda pg, schema, redis: {"db_url": pg, "schema": schema}, "postgres", id="a postgresql URL"),
    pytest.param(lambda pg, schema, redis: {"db_url": pg.replace("postgresql://", "postgres://", 1), "schema": schema},
                 "postgres", id="a postgres URL"),
    pytest.param(lambda pg, schema, redis: {"backend": "postgresql", "db_url": pg, "schema": schema, "pool_size": 2},
                 "postgres", id="the backend named as the URL names it"),
    pytest.param(lambda pg, schema, redis: {"db_url": redis.replace("redis://", "REDIS://", 1)}, "redis",
                 id="a redis URL in capitals"),
    pytest.param(lambda pg, schema, redis: {"backend": "redis", "db_url": redis.replace("redis://", "Redis://", 1)},
                 "redis", id="a redis URL in mixed case, the backend named"),
    pytest.param(lambda pg, schema, redis: {"db_url": pg.replace("postgresql://", "PostgreSQL://", 1), "schema": schema},
                 "postgres", id="a postgresql URL in mixed case"),
])
def test_the_url_picks_the_backend(tmp_path, monkeypatch, arguments, chosen):
    monkeypatch.chdir(tmp_path)
    with pg_schema_scope() as (pg, schema), redis_database_scope() as redis:
        queue = drovek.Queue(**arguments(pg, schema, redis))
        assert opened_backend(queue, str(tmp_path)) == chosen
        # A server backend leaves the working directory alone.
        assert os.path.exists(tmp_path / ".drovek") == (chosen == "sqlite")
        del queue


# Every form of URL that the stores' clients read picks its backend,
# whatever the letter case of its scheme: on a socket or port where no
# server listens, the error names the store as that backend's client saw it,
# without the password.
@pytest.mark.parametrize("url, store", [
    ("redis+unix://{dir}/none.sock", "Redis redis+unix://{dir}/none.sock, database 0"),
    ("UNIX://:s3cret@{dir}/none.sock?db=2", "Redis unix://{dir}/none.sock?db=2"),
    ("Redis://default:s3cret@127.0.0.1:{port}", "Redis redis://default@127.0.0.1:{port}, database 0"),
    ("POSTGRES://postgres:s3cret@127.0.0.1:{port}/test?password=s3cret&application_name=q",
     "PostgreSQL postgres://postgres@127.0.0.1:{port}/test?application_name=q, schema drovek"),
])
def test_each_url_form_the_clients_read_picks_its_backend(tmp_path, url, store):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(RuntimeError) as refused:
        drovek.Queue(db_url=url.format(dir=tmp_path, port=port))
    message = str(refused.value)
    assert message.startswith(f"could not open {store.format(dir=tmp_path, port=port)}: "), message
    assert ("Redis connection error" if store.startswith("Redis") else "error connecting to PostgreSQL") in message
    assert "s3cret" not in message


_NAMES_NO_BACKEND = (" names no backend: give backend=, or a URL starting with postgresql://, postgres://, redis://, "
                     "redis+unix:// or unix://")
_TLS = ("db_url scheme 'rediss' is Redis over TLS, which drovek does not support: give a redis:// URL, or a "
        "redis+unix:// one for a local socket")


@pytest.mark.parametrize("arguments, message", [
    ({"backend": "postgres", "db_url": "redis://127.0.0.1:6379/7"},
     "backend 'postgres' disagrees with db_url, whose scheme 'redis' names 'redis'"),
    ({"backend": "redis", "db_url": PG},
     "backend 'redis' disagrees with db_url, whose scheme 'postgresql' names 'postgres'"),
    ({"backend": "sqlite", "db_url": "REDIS://:secret@127.0.0.1:6379/7"},
     "backend 'sqlite' disagrees with db_url, whose scheme 'REDIS' names 'redis'"),
    ({"backend": "postgres", "db_url": "unix:///run/redis.sock"},
     "backend 'postgres' disagrees with db_url, whose scheme 'unix' names 'redis'"),
    ({"db_url": "rediss://:secret@127.0.0.1:6379/7"}, _TLS),
    ({"backend": "redis", "db_url": "REDISS://127.0.0.1:6379/7"}, _TLS),
    ({"backend": "sqlite", "db_url": "drovek.db"}, "backend 'sqlite' does not take db_url: it opens the file db_path names"),
    ({"db_url": "mysql://127.0.0.1/test"}, "db_url scheme 'mysql'" + _NAMES_NO_BACKEND),
    ({"db_url": "redis-sentinel://127.0.0.1:26379"}, "db_url scheme 'redis-sentinel'" + _NAMES_NO_BACKEND),
    ({"db_url": "host=127.0.0.1 dbname=test"}, "db_url without a scheme" + _NAMES_NO_BACKEND),
    ({"db_url": "redis://127.0.0.1:6379/7", "schema": "mine"}, "backend 'redis' does not take schema: only postgres does"),
    ({"backend": "redis", "db_url": "redis://127.0.0.1:6379/7", "pool_size": 4},
     "backend 'redis' does not take pool_size: only postgres does"),
    ({"schema": "mine"}, "backend 'sqlite' does not take schema: only postgres does"),
    ({"db_path": "jobs.db", "db_url": PG}, "backend 'postgres' does not take db_path: only sqlite does"),
    ({"db_path": "jobs.db", "backend": "redis", "db_url": "redis://127.0.0.1:6379/7"},
     "backend 'redis' does not take db_path: only sqlite does"),
])
def test_a_backend_refuses_a_url_or_option_it_does_not_take(tmp_path, monkeypatch, arguments, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        drovek.Queue(**arguments)
    assert str(refused.value) == message
    # Refused before anything was opened or made.
    assert os.listdir(tmp_path) == []
