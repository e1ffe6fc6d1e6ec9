"""drovek.Queue picks its store from its URL when no backend is named, and
refuses a backend and URL that disagree or an option the backend does not
take, rather than quietly opening a local SQLite file."""

import os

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
])
def test_the_url_picks_the_backend(tmp_path, monkeypatch, arguments, chosen):
    monkeypatch.chdir(tmp_path)
    with pg_schema_scope() as (pg, schema), redis_database_scope() as redis:
        queue = drovek.Queue(**arguments(pg, schema, redis))
        assert opened_backend(queue, str(tmp_path)) == chosen
        # A server backend leaves the working directory alone.
        assert os.path.exists(tmp_path / ".drovek") == (chosen == "sqlite")
        del queue


@pytest.mark.parametrize("arguments, message", [
    ({"backend": "postgres", "db_url": "redis://127.0.0.1:6379/7"},
     "backend 'postgres' disagrees with db_url, whose scheme 'redis' names 'redis'"),
    ({"backend": "redis", "db_url": PG},
     "backend 'redis' disagrees with db_url, whose scheme 'postgresql' names 'postgres'"),
    ({"backend": "sqlite", "db_url": "rediss://:secret@127.0.0.1:6379/7"},
     "backend 'sqlite' disagrees with db_url, whose scheme 'rediss' names 'redis'"),
    ({"backend": "sqlite", "db_url": "drovek.db"}, "backend 'sqlite' does not take db_url: it opens the file db_path names"),
    ({"db_url": "mysql://127.0.0.1/test"},
     "db_url scheme 'mysql' names no backend: give backend=, or a URL starting with postgresql://, postgres://, "
     "redis:// or rediss://"),
    ({"db_url": "REDIS://127.0.0.1:6379/7"},
     "db_url scheme 'REDIS' names no backend: give backend=, or a URL starting with postgresql://, postgres://, "
     "redis:// or rediss://"),
    ({"db_url": "host=127.0.0.1 dbname=test"},
     "db_url without a scheme names no backend: give backend=, or a URL starting with postgresql://, postgres://, "
     "redis:// or rediss://"),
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
