"""drovek.Queue picks its store from its URL when no backend is named, and
refuses a backend and URL that disagree, an option the backend does not
take or a URL given as the file path, rather than quietly opening a local
SQLite file; a file whose folder cannot be made is refused in one line."""

import os
import socket
import subprocess
import sys

import pytest

import drovek
from conftest import pg_schema_scope, redis_database_scope
from test_worker_support import DEADLINE_SECONDS, child_env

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


_URL_AS_PATH = ", not a SQLite file path: pass a server's URL as db_url="


# A URL where the file path goes, the first thing many users type, is
# refused in one line before anything is made: as a path it would make a
# folder named after the scheme ("redis:") in the working directory. The
# URL is not quoted: it may hold a password.
@pytest.mark.parametrize("db_path, scheme", [
    ("redis://127.0.0.1:6379/0", "redis"),
    ("postgresql://postgres:s3cret@127.0.0.1:5432/test", "postgresql"),
    ("postgres://127.0.0.1/test", "postgres"),
    ("REDIS://:s3cret@127.0.0.1:6379/0", "REDIS"),
    ("redis+unix:///run/redis.sock", "redis+unix"),
    ("unix:///run/redis.sock", "unix"),
    ("rediss://127.0.0.1:6379/0", "rediss"),
    ("mysql://127.0.0.1/test", "mysql"),
    # SQLite's URI file names are read in small letters only; in capitals
    # this would be a folder "SQLite:" too.
    ("SQLite://jobs.db", "SQLite"),
])
@pytest.mark.parametrize("other_options", [{}, {"db_url": "redis://127.0.0.1:6379/0"}])
def test_a_url_given_as_the_file_path_is_refused_and_nothing_is_made(tmp_path, monkeypatch, db_path, scheme,
                                                                     other_options):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        drovek.Queue(db_path, **other_options)
    assert str(refused.value) == f"db_path is a {scheme}:// URL" + _URL_AS_PATH
    assert os.listdir(tmp_path) == []


# SQLite's own URI file names still open the file they name, whose folder
# is made as a plain path's is, and nothing else.
@pytest.mark.parametrize("db_path", [
    "sqlite://jobs/queue.db",
    "sqlite://{dir}/jobs/queue.db?mode=rwc",
    "file:jobs/queue.db",
    "file://localhost{dir}/jobs/queue.db",
    "file:jobs/queue%2Edb#end",
])
def test_a_sqlite_uri_opens_the_file_it_names(tmp_path, monkeypatch, db_path):
    monkeypatch.chdir(tmp_path)
    queue = drovek.Queue(db_path.format(dir=tmp_path))
    assert queue.enqueue("t", b"").status == "pending"
    assert os.listdir(tmp_path) == ["jobs"]
    assert "queue.db" in os.listdir(tmp_path / "jobs")


# A SQLite file whose folder cannot be made is one line that names the file,
# as every other store that cannot be opened: without the frames of the
# standard library that tried to make the folder.
@pytest.mark.parametrize("where, folder, reason", [
    ("/proc/nope/jobs.db", "/proc/nope", "No such file or directory"),
    ("{dir}/notes.txt/jobs/jobs.db", "{dir}/notes.txt/jobs", "Not a directory"),
])
def test_a_file_whose_folder_cannot_be_made_is_refused_in_one_line(tmp_path, where, folder, reason):
    (tmp_path / "notes.txt").write_text("not a folder\n")
    where, folder = where.format(dir=tmp_path), folder.format(dir=tmp_path)
    message = f"could not open SQLite file {where}: cannot make its folder {folder}: {reason}"
    with pytest.raises(drovek.StoreOpenError) as refused:
        drovek.Queue(where)
    assert str(refused.value) == message
    # Run as a script, the traceback ends in that line and holds no other
    # error of the attempt.
    finished = subprocess.run([sys.executable, "-P", "-c", f"import drovek; drovek.Queue({where!r})"],
                              env=child_env(), cwd=str(tmp_path), capture_output=True, text=True,
                              timeout=DEADLINE_SECONDS)
    assert finished.returncode == 1
    lines = finished.stderr.splitlines()
    assert lines[-1] == f"drovek.backend_choice.StoreOpenError: {message}", finished.stderr
    assert lines[0] == "Traceback (most recent call last):" and lines.count(lines[0]) == 1, finished.stderr
    assert "makedirs" not in finished.stderr
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]


def test_store_open_error_is_exported_from_the_package():
    from drovek.backend_choice import StoreOpenError

    assert drovek.StoreOpenError is StoreOpenError and issubclass(StoreOpenError, RuntimeError)
    assert "StoreOpenError" in drovek.__all__
