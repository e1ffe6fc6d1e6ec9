"""A queue call that waits on a store another process holds: the process's
other Python threads run meanwhile, even on the same queue object, and on
PostgreSQL the wait ends in an error once it passes the pool's bound on
lock waits, leaving the queue usable."""

import contextlib
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from drovek import _drovek
from test_worker_support import DEADLINE_SECONDS

# Holds the store from another process. Told "hold", it locks the store,
# says so, and lets go after argv[2] seconds or as soon as more input comes
# (a line, or its end). On SQLite it holds the write lock (readers of a WAL
# file never wait for a writer); on PostgreSQL every table, for readers and
# writers alike. Redis has no lock that keeps out one database's clients
# only, and pausing the server would stop every store on it: there the
# holder relays the queue's connections to the server (its port is its
# first line) and holds back what they send.
_HOLDER = """
import json, select, socket, sys, threading, urllib.parse
options, seconds = json.loads(sys.argv[1]), float(sys.argv[2])
backend = options.get("backend", "sqlite")
released = threading.Event()
released.set()
if backend == "redis":
    server = urllib.parse.urlsplit(options["db_url"])
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def relay(source, sink):
        while data := source.recv(65536):
            released.wait()
            sink.sendall(data)

    def serve():
        while True:
            client = listener.accept()[0]
            upstream = socket.create_connection((server.hostname, server.port))
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=relay, args=(source, sink), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
sys.stdin.readline()
if backend == "sqlite":
    import sqlite3
    holder = sqlite3.connect(options["db_path"], isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
elif backend == "postgres":
    import psycopg
    holder = psycopg.connect(options["db_url"])
    schema = options["schema"]
    tables = holder.execute("SELECT tablename FROM pg_tables WHERE schemaname = %s", (schema,)).fetchall()
    names = ", ".join(f'"{schema}"."{name}"' for (name,) in tables)
    holder.execute(f"LOCK TABLE {names} IN ACCESS EXCLUSIVE MODE")
else:
    released.clear()
print("locked", flush=True)
select.select([sys.stdin], [], [], seconds)
if backend == "redis":
    # Lets the held call through, and relays on until the test is done.
    released.set()
    sys.stdin.read()
"""


class StoreHolder:
    """Another process that holds the store (see _HOLDER) while `held()` runs,
    up to `seconds`, or until `release()`. A queue opened with `options`
    reaches the store in a way the holder can hold."""

    def __init__(self, store, seconds):
        self.process = subprocess.Popen([sys.executable, "-c", _HOLDER, store.to_json(), str(seconds)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.options = dict(store.options)
        if store.backend == "redis":
            relay_port = int(self.process.stdout.readline())
            parts = urllib.parse.urlsplit(store.options["db_url"])
            self.options["db_url"] = parts._replace(netloc=f"127.0.0.1:{relay_port}").geturl()

    @contextlib.contextmanager
    def held(self):
        try:
            self.process.stdin.write("hold\n")
            self.process.stdin.flush()
            assert self.process.stdout.readline() == "locked\n"
            yield
        finally:
            self.process.stdin.close()
            self.process.wait(DEADLINE_SECONDS)

    def release(self):
        self.process.stdin.write("release\n")
        self.process.stdin.flush()


TICK_SECONDS = 0.01
# How long the holder goes on holding once the call has begun.
HELD_SECONDS = 0.6


def call_beside_ticker(queue, call, holder):
    """Runs `call(queue)` while another thread ticks every 10 ms, each tick
    taking a shared borrow of the same queue (its repr), and `holder` lets
    go of the store HELD_SECONDS after the call has begun, however late that
    is. Returns the call's result, how long it took and how many ticks
    passed meanwhile."""
    ticks = 0
    done = threading.Event()

    def tick():
        nonlocal ticks
        while not done.wait(TICK_SECONDS):
            repr(queue)
            ticks += 1

    ticker = threading.Thread(target=tick)
    ticker.start()
    letting_go = threading.Timer(HELD_SECONDS, holder.release)
    started = time.monotonic()
    letting_go.start()
    try:
        result = call(queue)
    finally:
        took = time.monotonic() - started
        letting_go.cancel()
        # A release already under way ends before held() closes the pipe.
        letting_go.join()
        done.set()
        ticker.join()
    return result, took, ticks


def submit_one_step_workflow(queue):
    builder = _drovek.PyWorkflowBuilder()
    builder.add_step("only", "task")
    return queue.submit_workflow("flow", 1, *builder.serialize(), {"only": b"payload"}).name


EVERY = ["sqlite", "postgres", "redis"]
CALLS = [
    ("enqueue", lambda queue: queue.enqueue("task", b"payload").status, "pending", EVERY),
    ("set_setting", lambda queue: queue.set_setting("key", "value"), None, EVERY),
    ("acquire_lock", lambda queue: queue.acquire_lock("lock", "owner"), True, EVERY),
    ("worker_heartbeat", lambda queue: queue.worker_heartbeat("worker"), [], EVERY),
    # A reader waits only where the holder keeps readers out.
    ("list_jobs", lambda queue: queue.list_jobs(), [], ["postgres", "redis"]),
    ("submit_workflow", submit_one_step_workflow, "flow", EVERY),
    ("list_workflow_runs", lambda queue: queue.list_workflow_runs(), [], ["postgres", "redis"]),
    ("finalize_run_if_terminal", lambda queue: queue.finalize_run_if_terminal("no-such-run"), None, EVERY),
    ("cancel_workflow_run", lambda queue: queue.cancel_workflow_run("no-such-run"), None, EVERY),
]


@pytest.mark.parametrize("store, call, expected", [
    pytest.param(backend, call, expected, id=f"{backend}-{name}")
    for name, call, expected, backends in CALLS for backend in backends
], indirect=["store"])
def test_other_threads_run_while_a_call_waits_on_a_store_another_process_holds(store, call, expected):
    holder = StoreHolder(store, DEADLINE_SECONDS)
    queue = _drovek.PyQueue(**holder.options)
    # The queue's first workflow call makes its workflow tables, holding the
    # interpreter lock; they exist before the store is held.
    queue.list_workflow_runs()
    with holder.held():
        result, took, ticks = call_beside_ticker(queue, call, holder)
    assert result == expected
    # The call did wait for the holder, and the ticker went on meanwhile: a
    # call that held the interpreter lock lets one tick through at most (nor
    # could the holder be let go: it would hold for the whole deadline), and
    # a loaded machine delays each tick's wake-up well past its 10 ms.
    assert took >= HELD_SECONDS
    assert ticks >= took / TICK_SECONDS / 10



@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_call_waiting_on_a_lock_past_the_bound_fails_and_the_queue_goes_on(store):
    holder = StoreHolder(store, DEADLINE_SECONDS)
    queue = _drovek.PyQueue(**holder.options)
    with holder.held():
        with pytest.raises(RuntimeError, match=r"(?s)canceling statement due to lock timeout.*\(SQLSTATE 55P03\)"):
            queue.set_setting("key", "value")
    queue.set_setting("key", "value")
    assert queue.get_setting("key") == "value"
