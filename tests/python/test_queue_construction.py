"""PyQueue construction: checks in order, backend choice, contract floor, schema methods, the file opened."""

import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from drovek import _drovek
from test_worker_support import DEADLINE_SECONDS


def _refused(sqlite_path, error, message, **kwargs):
    with pytest.raises(error) as caught:
        _drovek.PyQueue(db_path=sqlite_path, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # Several wrong arguments: the first check in the fixed order wins.
        ({"result_ttl": -1, "dlq_auto_retry_max": -1, "dlq_auto_retry_delay": -1}, "result_ttl must be non-negative"),
        ({"dlq_auto_retry_delay": -1, "dlq_auto_retry_max": -1}, "dlq_auto_retry_delay must be non-negative"),
        ({"dlq_auto_retry_max": -1, "result_ttl": 2**62}, "dlq_auto_retry_max must be non-negative"),
        ({"result_ttl": 9223372036854776, "retention": {"x": 1}}, "result_ttl too large, would overflow"),
        ({"retention": {"Archived_jobs": 1}, "dlq_auto_retry_delay": 2**62}, "unknown retention table 'Archived_jobs'"),
        ({"retention": {"task_logs": -5}}, "retention windows must be non-negative"),
        ({"retention": {"dead_letter": 2**62}}, "retention window too large, would overflow"),
        ({"dlq_auto_retry_delay": 2**62, "backend": "nope"}, "dlq_auto_retry_delay too large, would overflow"),
        ({"backend": "SQLite"}, "Unknown backend: 'SQLite'. Available backends: sqlite, postgres, redis."),
        ({"backend": "redis"}, "db_url is required for redis backend"),
        ({"backend": "postgres"}, "db_url is required for postgres backend"),
        ({"backend": "postgresql"}, "db_url is required for postgres backend"),
    ],
)
def test_validation_order_and_texts(sqlite_path, kwargs, message):
    _refused(sqlite_path, ValueError, message, **kwargs)
    # Every check runs before the backend is opened.
    assert not os.path.exists(sqlite_path)


def test_the_directory_of_the_database_is_not_created(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(RuntimeError):
        _drovek.PyQueue(db_path=str(missing / "drovek.db"))
    assert not missing.exists()


def test_boundary_values_are_accepted(sqlite_path):
    queue = _drovek.PyQueue(
        db_path=sqlite_path,
        result_ttl=9223372036854775,
        dlq_auto_retry_delay=0,
        dlq_auto_retry_max=0,
        retention={},
        scheduler_batch_size=0,
        default_timeout=-5,
        namespace="",
    )
    assert queue.is_migrated() is True


def test_repr_shows_path_and_resolved_workers(sqlite_path):
    assert repr(_drovek.PyQueue(sqlite_path, 3)) == f"PyQueue(db_path='{sqlite_path}', workers=3)"
    expected = len(os.sched_getaffinity(0))
    assert repr(_drovek.PyQueue(sqlite_path)) == f"PyQueue(db_path='{sqlite_path}', workers={expected})"


def _set_floor(queue, value):
    # set_min_contract writes only the level this build speaks; a floor above
    # it, or one that is no number, is what another process could leave.
    queue.set_setting("contract:min_sdk", value)


def test_contract_floor(store):
    queue = _drovek.PyQueue(**store.options)
    _set_floor(queue, " 1 ")
    _drovek.PyQueue(**store.options)
    _set_floor(queue, "2")
    for auto_migrate in [True, False]:
        with pytest.raises(RuntimeError, match="^storage requires contract 2, but this build speaks contract 1"):
            _drovek.PyQueue(**store.options, auto_migrate=auto_migrate)
    _set_floor(queue, "two")
    with pytest.raises(RuntimeError, match='^config error: contract:min_sdk holds "two", which is not a contract level'):
        _drovek.PyQueue(**store.options)


def test_deferred_migration_skips_the_contract_check_on_an_empty_database(sqlite_path):
    queue = _drovek.PyQueue(db_path=sqlite_path, auto_migrate=False)
    assert queue.is_migrated() is False
    report = queue.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    assert report["applied"] and report["archived_jobs"] == 0 and report["schemaless"] is False
    assert report["workflow_applied"] == ["0001_workflow_initial", "0002_workflow_indexes",
                                          "0003_workflow_run_namespace", "0004_workflow_watched_runs"]
    assert queue.is_migrated() is True
    assert queue.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": False}


def test_migrate_fails_when_the_floor_is_too_high(store):
    queue = _drovek.PyQueue(**store.options)
    _set_floor(queue, "3")
    with pytest.raises(RuntimeError, match="^storage requires contract 3"):
        queue.migrate()


def test_the_cores_records_reach_pythons_logging_once_a_queue_is_opened(store, tmp_path):
    # In a process of its own, where nothing else set the bridge up; outside
    # the source tree, whose drovek/ has no built module in it.
    code = """
import json, sys
from drovek import _drovek
queue = _drovek.PyQueue(**json.loads(sys.argv[1]))
_drovek._emit_core_log_for_tests("warn", "drovek::probe", "heard from a core thread", True)
"""
    result = subprocess.run([sys.executable, "-c", code, json.dumps(store.options)], capture_output=True, text=True,
                            timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # The package's last resort writes a warning that no handler took, with its time.
    [line] = result.stderr.splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING drovek\.probe: heard from a core thread", line), line


def test_request_shutdown_returns_none_every_time(sqlite_path):
    queue = _drovek.PyQueue(db_path=sqlite_path)
    assert queue.request_shutdown() is None
    assert queue.request_shutdown() is None


def test_backend_opens_without_holding_the_interpreter_lock(sqlite_path):
    # The file stays locked until another Python thread unlocks it, and that
    # thread can only run while the opening waits if the opening released the
    # interpreter lock; holding it would stall the opening until it fails.
    holder = sqlite3.connect(sqlite_path, check_same_thread=False, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    opening = threading.Event()
    order = []

    def release_once_the_opening_waits():
        opening.wait()
        # Each pause hands the interpreter lock back, so the main thread is
        # inside the opening long before the last one.
        for _ in range(50):
            time.sleep(0.005)
        order.append("unlocking")
        holder.execute("ROLLBACK")

    thread = threading.Thread(target=release_once_the_opening_waits)
    thread.start()
    opening.set()
    queue = _drovek.PyQueue(db_path=sqlite_path)
    order.append("opened")
    thread.join()
    holder.close()
    assert order == ["unlocking", "opened"]
    assert queue.is_migrated() is True


# The first key of a PostgreSQL schema's migration lock, the second being
# the schema's name (core/storage/postgres/migrations.cpp).
_MIGRATION_LOCK_CLASS = 0x6D696772


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_postgres_store_with_nothing_to_migrate_opens_while_another_session_holds_the_migration_lock(store):
    # The session holds the lock as a process frozen, or cut off from the
    # server, while it migrates does (a worker's tracker creating the
    # workflow tables, say): a queue over the migrated schema opens without
    # waiting for it, while the workflow tables, still to be made, wait for
    # that migration.
    import psycopg

    _drovek.PyQueue(**store.options)
    done = {}

    def run(name, call):
        done[name] = call()

    with psycopg.connect(store.options["db_url"], connect_timeout=10) as holder:
        holder.execute("SELECT pg_advisory_xact_lock(%s, hashtext(%s))",
                       (_MIGRATION_LOCK_CLASS, store.options["schema"]))
        opening = threading.Thread(target=run, args=("queue", lambda: _drovek.PyQueue(**store.options)))
        opening.start()
        opening.join(DEADLINE_SECONDS)
        assert "queue" in done, "the queue waited for the migration lock with nothing to migrate"
        migrating = threading.Thread(target=run, args=("runs", lambda: done["queue"].list_workflow_runs()))
        migrating.start()
        # Time for the workflow tables to be made, which they must not take.
        migrating.join(1)
        assert "runs" not in done
        holder.rollback()
        migrating.join(DEADLINE_SECONDS)
    opening.join()
    assert done["runs"] == []


# Tables another application's database may hold. The second has our own
# table's name and a floor this build could not meet: without our migrations
# ledger it is still not a store of ours, and its floor is never read.
FOREIGN_TABLES = {
    "its own jobs table": [
        "CREATE TABLE jobs (id INTEGER PRIMARY KEY, title TEXT NOT NULL)",
        "INSERT INTO jobs (title) VALUES ('paint the fence')",
    ],
    "a settings table named like ours": [
        "CREATE TABLE dashboard_settings (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL, "
        "updated_at BIGINT NOT NULL)",
        "INSERT INTO dashboard_settings VALUES ('contract:min_sdk', '2', 0)",
    ],
}


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("tables", sorted(FOREIGN_TABLES))
@pytest.mark.parametrize("journal", ["delete", "wal"])
@pytest.mark.parametrize("auto_migrate", [True, False])
def test_a_file_of_another_application_is_refused_and_left_as_it_was(tmp_path, tables, journal, auto_migrate):
    path = tmp_path / "theirs.db"
    connection = sqlite3.connect(path)
    connection.execute(f"PRAGMA journal_mode = {journal}")
    for statement in FOREIGN_TABLES[tables]:
        connection.execute(statement)
    connection.commit()
    connection.close()
    before = _digest(path)

    with pytest.raises(RuntimeError) as caught:
        _drovek.PyQueue(db_path=str(path), auto_migrate=auto_migrate)
    assert str(caught.value) == (
        f"storage error: {path} holds tables of another application and is not a drovek store (it has no "
        "schema_migrations table); it was left unchanged: give the queue a new or empty file"
    )
    # No table, no column and no journal mode of ours: the same bytes, and
    # no log or shared-memory file left beside them.
    assert _digest(path) == before
    assert os.listdir(tmp_path) == ["theirs.db"]


@pytest.mark.parametrize("auto_migrate", [True, False])
def test_an_empty_file_opens_as_a_new_store(sqlite_path, auto_migrate):
    open(sqlite_path, "wb").close()
    queue = _drovek.PyQueue(db_path=sqlite_path, auto_migrate=auto_migrate)
    assert queue.is_migrated() is auto_migrate


def _read_only_directory(directory, mount_tmpfs):
    # Root writes through permission bits: a read-only volume stops it too.
    if os.geteuid() == 0:
        mount_tmpfs(directory, "ro,size=64k")
    else:
        directory.mkdir()
        directory.chmod(0o555)
    return directory


@pytest.mark.parametrize(
    "kind, reason",
    [
        ("a directory", "unable to open database file"),
        ("a new file in a read-only directory", "unable to open database file"),
        ("a file that is not a database", "file is not a database (code 26)"),
    ],
)
def test_a_path_that_cannot_be_opened_fails_at_once_in_sqlites_words(tmp_path, mount_tmpfs, kind, reason):
    if kind == "a directory":
        path = tmp_path / "directory"
        path.mkdir()
    elif kind == "a new file in a read-only directory":
        path = _read_only_directory(tmp_path / "read-only", mount_tmpfs) / "drovek.db"
    else:
        path = tmp_path / "notes.txt"
        path.write_text("a shopping list, not a database\n" * 40)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as caught:
        _drovek.PyQueue(db_path=str(path))
    # Not the pool's 30-second wait, which is for a file another process
    # holds locked (a loaded machine may take a few seconds).
    assert time.monotonic() - started < 10
    assert str(caught.value) == f"storage error: unable to open database file {path}: {reason}"


@pytest.mark.parametrize(
    "db_path, error, message",
    [
        # SQLite would read the path only up to the NUL, and open "queue".
        ("queue\0.db", ValueError, "db_path must not contain a NUL character"),
        # SQLite gives each connection its own database for these.
        (":memory:", ValueError, "db_path ':memory:' names a database private to each connection, which the "
         "queue's connections and workers could not share: give a file path"),
        ("", ValueError, "db_path '' names a database private to each connection, which the queue's connections "
         "and workers could not share: give a file path"),
        ("sqlite://:memory:", RuntimeError, "'file::memory:' names an in-memory or temporary "
         "database, which SQLite gives each connection of its own; a queue's connections must share one store: "
         "give it a file path"),
    ],
)
def test_a_path_that_names_no_shared_file_is_refused(tmp_path, monkeypatch, db_path, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as caught:
        _drovek.PyQueue(db_path=db_path)
    assert str(caught.value) == message
    assert os.listdir(tmp_path) == []
