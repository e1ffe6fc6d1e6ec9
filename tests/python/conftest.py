"""Fixtures shared by the Python tests.

Test servers are found through environment variables with this machine's
defaults (scripts/test.sh sets them to servers of the run's own). Under
CI=true a server that cannot be reached fails the test; on a developer
machine the test is skipped. A test deletes only what it wrote: a
PostgreSQL schema it made, Redis keys under a prefix it made, or a Redis
database that it found empty or left by an earlier run (redis_scratch).
"""

import contextlib
import gc
import os
import subprocess
import urllib.parse
import uuid

import pytest

import redis_scratch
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


@pytest.fixture(params=["sqlite", "postgres", "redis"])
def store(request, tmp_path):
    """A fresh, empty store on each backend in turn: a file of its own on
    SQLite, a schema of its own on PostgreSQL, a database of its own on Redis
    (see store_access.Store and redis_database_scope).

    A test that restricts the backends parametrises "store" indirectly."""
    backend = request.param
    made = []
    with contextlib.ExitStack() as cleanups:

        def fresh():
            if backend == "sqlite":
                directory = tmp_path / f"store-{len(made)}" if made else tmp_path
                directory.mkdir(exist_ok=True)
                made.append(Store({"db_path": str(directory / "drovek.db")}, fresh))
            elif backend == "postgres":
                url, schema = cleanups.enter_context(pg_schema_scope())
                made.append(Store({"backend": "postgres", "db_url": url, "schema": schema}, fresh))
                cleanups.callback(made[-1].close)
            else:
                url = cleanups.enter_context(redis_database_scope(len(made)))
                made.append(Store({"backend": "redis", "db_url": url}, fresh))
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


# How many Redis databases one test, and so each test process of a run, may
# use: a test's further stores need databases of their own.
REDIS_DATABASES_PER_RUN = 2

# Which pair of Redis databases this process's tests use: 0 outside xdist, a
# worker's slot under it (see pytest_configure_node).
_redis_slot = 0
# The controller's slots not taken by a running worker.
_free_redis_slots = set()


def _first_redis_database():
    """DROVEK_TEST_REDIS_DB (default 15): the run's first database number. A
    run takes it and the numbers below it, REDIS_DATABASES_PER_RUN for each of
    its xdist workers, so a run that shares the server with others is given a
    number whose next lower ones no other run uses."""
    return int(os.environ.get("DROVEK_TEST_REDIS_DB", "15"))


def _redis_workers(config):
    """How many processes of this run run tests at once: its xdist workers, or 1."""
    if getattr(config.option, "dist", "no") != "no":
        return len(config.option.tx)
    return 1


def pytest_configure(config):
    global _redis_slot
    if hasattr(config, "workerinput"):
        # A controller that has not loaded this file (pytest started on a
        # directory above it) hands out no slot: the worker's number, gwN,
        # stands in.
        _redis_slot = config.workerinput.get("drovek_redis_slot", int(config.workerinput["workerid"][2:]))
    else:
        _free_redis_slots.update(range(_redis_workers(config)))


# What a run that finds a Redis database holding keys not its own can do.
_REDIS_ADVICE = ("run the tests on a Redis server of their own (scripts/test.sh starts one when "
                 "DROVEK_TEST_REDIS_URL is not set) or choose empty databases with DROVEK_TEST_REDIS_DB")


def pytest_sessionstart(session):
    """Refuses a run whose workers the Redis server has too few databases
    for, or one whose databases hold keys that no run wrote, before any test
    empties one."""
    if hasattr(session.config, "workerinput"):
        return
    workers = _redis_workers(session.config)
    first = _first_redis_database()
    last = first - workers * REDIS_DATABASES_PER_RUN + 1
    server = redis_scratch.server_of(REDIS_URL)
    try:
        import redis

        client = redis.Redis.from_url(REDIS_URL, socket_connect_timeout=5)
        with client:
            databases = int(client.config_get("databases")["databases"])
            if last < 0 or first >= databases:
                raise pytest.UsageError(
                    f"{workers} test process(es) need {workers * REDIS_DATABASES_PER_RUN} Redis databases, "
                    f"numbers DROVEK_TEST_REDIS_DB={first} down to {last}, but the server at {server} has "
                    f"databases 0 to {databases - 1}: run fewer xdist workers (-n) or set DROVEK_TEST_REDIS_DB")
            taken = []
            for number in range(first, last - 1, -1):
                client.execute_command("SELECT", number)
                if not redis_scratch.is_free(client):
                    taken.append(f"{number} ({client.dbsize()} key(s))")
    except redis.RedisError:  # an unreachable server fails or skips each test that needs it
        return
    if taken:
        raise pytest.UsageError(
            f"Redis databases {first} down to {last} at {server} are this run's, but "
            f"{', '.join(taken)} hold keys that no drovek test or benchmark run wrote, and the tests "
            f"empty each database they use: {_REDIS_ADVICE}")


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """Gives a starting xdist worker a pair of Redis databases no running
    worker has. A worker that crashed is replaced by one with a new name, so
    the pair goes by a slot handed back when its worker is down, not by name."""
    slot = min(_free_redis_slots)
    _free_redis_slots.remove(slot)
    node.workerinput["drovek_redis_slot"] = slot


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    _free_redis_slots.add(node.workerinput["drovek_redis_slot"])


def redis_database_number(index=0):
    """The number of this process's `index`th Redis database (see redis_database_scope)."""
    if not 0 <= index < REDIS_DATABASES_PER_RUN:
        raise ValueError(f"a test has at most {REDIS_DATABASES_PER_RUN} Redis databases, not {index + 1}")
    number = _first_redis_database() - _redis_slot * REDIS_DATABASES_PER_RUN - index
    if number < 0:
        raise ValueError(f"DROVEK_TEST_REDIS_DB leaves no database number for a test's store {index + 1}")
    return number


def redis_database_url(number):
    """The URL of database `number` on the test Redis server."""
    return urllib.parse.urlunsplit(urllib.parse.urlsplit(REDIS_URL)._replace(path=f"/{number}"))


@contextlib.contextmanager
def redis_database_scope(index=0):
    """A Redis database of the test's own, empty but for the scratch mark
    (redis_scratch.MARK): a queue on Redis keeps its keys under a fixed
    prefix, so tests are kept apart by database. The first is
    DROVEK_TEST_REDIS_DB (default 15), the test's further ones (`index` 1,
    ...) the numbers below it, up to REDIS_DATABASES_PER_RUN in all; xdist
    worker slot k takes the pair 2k below those. A database holding keys
    that no run wrote fails the test and is left as it is; the test's own
    is emptied when it ends.

    Yields the queue's URL."""
    number = redis_database_number(index)
    try:
        import redis

        url = redis_database_url(number)
        client = redis.Redis.from_url(url, socket_connect_timeout=5)
        client.ping()
    except Exception as error:  # noqa: BLE001 - any failure means unreachable
        _server_unavailable("Redis", error)
    try:
        redis_scratch.take(client, f"{number} at {redis_scratch.server_of(url)}")
    except redis_scratch.ForeignKeys as refused:
        client.close()
        pytest.fail(f"{refused}: {_REDIS_ADVICE}", pytrace=False)
    try:
        yield url
    finally:
        redis_scratch.give_back(client)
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
