"""Fixtures shared by the Python tests.

Test servers are found through environment variables with this machine's
defaults. Under CI=true a server that cannot be reached fails the test; on a
developer machine the test is skipped.
"""

import contextlib
import gc
import os
import subprocess
import urllib.parse
import uuid

import pytest

from store_access import Store

POSTGRES_URL = os.environ.get("DROVEK_TEST_POSTGRES_URL", "postgresql://postgres@127.0.0.1:5432/test")
REDIS_URL = os.environ.get("DROVEK_TEST_REDIS_URL", "redis://127.0.0.1:6379/0")


def _server_unavailable(what, error):
    message = f"{what} unreachable: {error}"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture
def sqlite_path(tmp_path):
    """A path for a fresh SQLite database file, in a directory of its own."""
    return str(tmp_path / "drovek.db")


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """A fresh, empty store on each backend in turn: a file of its own on
    SQLite, a schema of its own on PostgreSQL (see store_access.Store).

    A test that restricts the backends, or adds "redis" (one empty database,
    see redis_database_scope, so no second store), parametrises "store"
    indirectly."""
    backend = request.param
    made = []
    with contextlib.ExitStack() as cleanups:

        def fresh():
            if backend == "redis":
                assert not made, "a test on Redis has one database, so one store"
                made.append(Store({"backend": "redis", "db_url": cleanups.enter_context(redis_database_scope())}))
                cleanups.callback(made[-1].close)
            elif backend == "sqlite":
                directory = tmp_path / f"store-{len(made)}" if made else tmp_path
                directory.mkdir(exist_ok=True)
                made.append(Store({"db_path": str(directory / "drovek.db")}, fresh))
            else:
                url, schema = cleanups.enter_context(pg_schema_scope())
                made.append(Store({"backend": "postgres", "db_url": url, "schema": schema}, fresh))
                cleanups.callback(made[-1].close)
            return made[-1]

        yield fresh()
        # Queues the test left behind close their connections before their
        # schema goes; some are kept alive only by reference cycles.
        gc.collect()


@pytest.fixture
def mount_tmpfs():
    """Mounts a fresh tmpfs: ``mount_tmpfs(directory, "size=4m")``; each is unmounted after the test.

    Skips the test when not running as root or when the mount is refused."""
    mounted = []

    def mount(directory, options):
        if os.geteuid() != 0:
            pytest.skip("mounting a volume needs root")
        os.makedirs(directory, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(directory)],
                              capture_output=True, text=True, check=False)
        if done.returncode != 0:
            pytest.skip(f"mount refused: {done.stderr.strip()}")
        mounted.append(str(directory))
        return str(directory)

    yield mount
    for directory in reversed(mounted):
        # Lazily: a queue the test still holds keeps files open on it.
        subprocess.run(["umount", "--lazy", directory], check=True)


@contextlib.contextmanager
def pg_schema_scope():
    """Creates a uniquely named PostgreSQL schema and drops it on exit.

    Yields (url, schema_name)."""
    try:
        import psycopg

        admin = psycopg.connect(POSTGRES_URL, autocommit=True, connect_timeout=5)
    except Exception as error:  # noqa: BLE001 - any failure means unreachable
        _server_unavailable("PostgreSQL", error)
    name = f"drovek_test_{uuid.uuid4().hex[:12]}"
    with admin:
        admin.execute(f'CREATE SCHEMA "{name}"')
        try:
            yield POSTGRES_URL, name
        finally:
            admin.execute(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@contextlib.contextmanager
def redis_prefix_scope():
    """Makes a unique Redis key prefix and deletes every key under it on exit.

    Yields (url, prefix)."""
    try:
        import redis

        client = redis.Redis.from_url(REDIS_URL, socket_connect_timeout=5)
        client.ping()
    except Exception as error:  # noqa: BLE001 - any failure means unreachable
        _server_unavailable("Redis", error)
    prefix = f"drovek-test:{uuid.uuid4().hex}:"
    try:
        yield REDIS_URL, prefix
    finally:
        keys = list(client.scan_iter(match=prefix + "*", count=1000))
        if keys:
            client.delete(*keys)
        client.close()


@contextlib.contextmanager
def redis_database_scope():
    """A Redis database of the test's own, empty: a queue on Redis keeps its
    keys under a fixed prefix, so tests are kept apart by database. The
    number is DROVEK_TEST_REDIS_DB (default 15); runs that share a server at
    the same time give each a number of its own.

    Yields the queue's URL."""
    try:
        import redis

        parts = urllib.parse.urlsplit(REDIS_URL)
        url = urllib.parse.urlunsplit(parts._replace(path=f"/{os.environ.get('DROVEK_TEST_REDIS_DB', '15')}"))
        client = redis.Redis.from_url(url, socket_connect_timeout=5)
        client.flushdb()
    except Exception as error:  # noqa: BLE001 - any failure means unreachable
        _server_unavailable("Redis", error)
    try:
        yield url
    finally:
        client.flushdb()
        client.close()


@pytest.fixture
def redis_url():
    """The URL of an empty Redis database for the test's queues."""
    with redis_database_scope() as url:
        yield url


@pytest.fixture(scope="module")
def pg_schema():
    """A fresh PostgreSQL schema for the test module: (url, schema_name)."""
    with pg_schema_scope() as value:
        yield value


@pytest.fixture
def redis_prefix():
    """A unique Redis key prefix for the test: (url, prefix)."""
    with redis_prefix_scope() as value:
        yield value


@pytest.fixture
def scheduler_endpoint():
    """Starts scheduler endpoints for remote executors:
    ``scheduler_endpoint("unix" or "tcp", **options)`` (see
    scheduler_endpoint.SchedulerEndpoint); each is closed after the test."""
    from scheduler_endpoint import SchedulerEndpoint

    started = []

    def start(transport="unix", **options):
        started.append(SchedulerEndpoint(transport, **options))
        return started[-1]

    yield start
    for endpoint in started:
        endpoint.close()
