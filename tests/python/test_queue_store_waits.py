"""A queue call that waits on a store another process holds locked: the
process's other Python threads run meanwhile, even on the same queue
object, and on PostgreSQL the wait ends in an error once it passes the
pool's bound on lock waits, leaving the queue usable."""

import contextlib
import subprocess
import sys
import threading
import time

import pytest

from drovek import _drovek
from test_worker_support import DEADLINE_SECONDS

# Locks the store, says so, and lets go when it ends: after argv[2] seconds,
# or once its input closes. On SQLite it holds the write lock (readers of a
# WAL file never wait for a writer); on PostgreSQL every table, for readers
# and writers alike.
_HOLDER = """
import json, select, sys
options, seconds = json.loads(sys.argv[1]), float(sys.argv[2])
if options.get("backend", "sqlite") == "sqlite":
    import sqlite3
    holder = sqlite3.connect(options["db_path"], isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
else:
    import psycopg
    holder = psycopg.connect(options["db_url"])
    schema = options["schema"]
    tables = holder.execute("SELECT tablename FROM pg_tables WHERE schemaname = %s", (schema,)).fetchall()
    names = ", ".join(f'"{schema}"."{name}"' for (name,) in tables)
    holder.execute(f"LOCK TABLE {names} IN ACCESS EXCLUSIVE MODE")
print("locked", flush=True)
select.select([sys.stdin], [], [], seconds)
"""


@contextlib.contextmanager
def store_held(store, seconds):
    """Another process locks the store (see _HOLDER) for up to `seconds`, or until the block ends."""
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, store.to_json(), str(seconds)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        yield
    finally:
        holder.stdin.close()
        holder.wait(DEADLINE_SECONDS)


TICK_SECONDS = 0.01


def call_beside_ticker(queue, call):
    """Runs `call(queue)` while another thread ticks every 10 ms, each tick
    taking a shared borrow of the same queue (its repr). Returns the call's
    result, how long it took and how many ticks passed meanwhile."""
    ticks = 0
    done = threading.Event()

    def tick():
        nonlocal ticks
        while not done.wait(TICK_SECONDS):
            repr(queue)
            ticks += 1

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.monotonic()
    try:
        result = call(queue)
    finally:
        took = time.monotonic() - started
        done.set()
        ticker.join()
    return result, took, ticks


BOTH = ["sqlite", "postgres"]
CALLS = [
    ("enqueue", lambda queue: queue.enqueue("task", b"payload").status, "pending", BOTH),
    ("set_setting", lambda queue: queue.set_setting("key", "value"), None, BOTH),
    ("acquire_lock", lambda queue: queue.acquire_lock("lock", "owner"), True, BOTH),
    ("worker_heartbeat", lambda queue: queue.worker_heartbeat("worker"), [], BOTH),
    # A reader waits only where the holder keeps readers out.
    ("list_jobs", lambda queue: queue.list_jobs(), [], ["postgres"]),
]


@pytest.mark.parametrize("store, call, expected", [
    pytest.param(backend, call, expected, id=f"{backend}-{name}")
    for name, call, expected, backends in CALLS for backend in backends
], indirect=["store"])
def test_other_threads_run_while_a_call_waits_on_a_store_another_process_holds(store, call, expected):
    queue = _drovek.PyQueue(**store.options)
    with store_held(store, 1.0):
        result, took, ticks = call_beside_ticker(queue, call)
    assert result == expected
    # The call did wait for the holder, and the ticker went on meanwhile.
    assert took >= 0.5
    assert ticks >= took / TICK_SECONDS / 2



@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_call_waiting_on_a_lock_past_the_bound_fails_and_the_queue_goes_on(store):
    queue = _drovek.PyQueue(**store.options)
    with store_held(store, DEADLINE_SECONDS):
        with pytest.raises(RuntimeError, match=r"(?s)canceling statement due to lock timeout.*\(SQLSTATE 55P03\)"):
            queue.set_setting("key", "value")
    queue.set_setting("key", "value")
    assert queue.get_setting("key") == "value"
