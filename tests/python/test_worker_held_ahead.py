"""A job a worker holds claimed ahead of a free thread, while the worker is
frozen, cut off from its store, or its heartbeat cannot reach the store
long enough to be taken for dead: another worker takes the job back and
runs it, and the first, when it comes back and its thread comes free, lets
go of the job without running it.

Real worker processes on each backend; every task body leaves a file per
start and end, from which the test counts how often each body ran, and it
checks every job's final state.
"""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import pytest

from tcp_cut import TcpCut
from test_worker_support import child_env, new_queue, reaped, sigint_at_default, wait_until

# The application. "long" waits on its first try until the file "go"
# exists; every later try, and "short", ends at once. POOL "asyncio" makes
# them coroutines, which the worker runs one at a time.
_APP = """
import asyncio, json, os, time
import drovek

options, runs, worker_id = json.loads(os.environ["STORE"]), os.environ["RUNS"], os.environ["WORKER"]
queue = drovek.Queue(**options, workers=1, scheduler_poll_interval_ms=10,
                     scheduler_reap_interval=int(os.environ["REAP"]))
go = os.path.join(runs, "..", "go")

def note(event):
    job = drovek.current_job()
    open(os.path.join(runs, f"{job.id}.{job.retry_count}.{worker_id}.{event}"), "w").close()

if os.environ["POOL"] == "asyncio":
    @queue.task(name="long", max_retries=2, retry_delays=[0, 0])
    async def long():
        note("start")
        while drovek.current_job().retry_count == 0 and not os.path.exists(go):
            await asyncio.sleep(0.05)
        note("end")
        return "long"

    @queue.task(name="short", max_retries=2, retry_delays=[0, 0])
    async def short():
        note("start")
        note("end")
        return "short"
else:
    @queue.task(name="long", max_retries=2, retry_delays=[0, 0])
    def long():
        note("start")
        while drovek.current_job().retry_count == 0 and not os.path.exists(go):
            time.sleep(0.05)
        note("end")
        return "long"

    @queue.task(name="short", max_retries=2, retry_delays=[0, 0])
    def short():
        note("start")
        note("end")
        return "short"
"""

_RUN = """
import os
import app
app.queue.run_worker(worker_id=os.environ["WORKER"], drain_timeout_secs=30, async_concurrency=1)
"""

# Past a third of the 30 s liveness window, a worker checks a claim in its
# store before it starts the job; a freeze that long is taken for dead once
# the frozen worker's heartbeat is dated back.
FREEZE_SECONDS = 12
# The same third, counted from the last heartbeat that reached the store: a
# keep-alive that hangs that long vouches for no claim, however young.
HANG_SECONDS = 11


class Setup:
    def __init__(self, tmp_path, store):
        self.dir = tmp_path
        self.store = store
        self.runs = tmp_path / "runs"
        self.runs.mkdir()
        (tmp_path / "app.py").write_text(_APP)
        self.queue = new_queue(store)
        self.long = self.queue.task(name="long", max_retries=2, retry_delays=[0, 0])(lambda: None)
        self.short = self.queue.task(name="short", max_retries=2, retry_delays=[0, 0])(lambda: None)
        self.processes = []

    def worker(self, worker_id, pool="threads", options=None, reap=100):
        log = open(self.dir / f"{worker_id}.log", "w")  # noqa: SIM115 - the process writes it
        env = child_env()
        env.update(STORE=json.dumps(options or self.store.options), RUNS=str(self.runs), WORKER=worker_id,
                   POOL=pool, REAP=str(reap), PYTHONPATH=os.pathsep.join([str(self.dir), env["PYTHONPATH"]]))
        self.processes.append(subprocess.Popen(
            [sys.executable, "-c", "import logging; logging.basicConfig(level='WARNING', format='%(message)s')\n"
             + _RUN], env=env, cwd=str(self.dir), stdout=subprocess.DEVNULL, stderr=log,
            preexec_fn=sigint_at_default))
        return self.processes[-1]

    def log(self, worker_id):
        return (self.dir / f"{worker_id}.log").read_text()

    def bodies(self, job_id, event):
        """(try, worker) of each body of the job that noted `event`, sorted."""
        found = []
        for name in os.listdir(self.runs):
            job, attempt, worker, noted = name.rsplit(".", 3)
            if job == job_id and noted == event:
                found.append((int(attempt), worker))
        return sorted(found)

    def let_go(self):
        (self.dir / "go").touch()

    def hold_ahead(self, worker_id, **options):
        """Starts the worker, which runs "long" and then holds "short" claimed
        ahead of its one thread."""
        worker = self.worker(worker_id, **options)
        long = self.long.delay()
        wait_until(lambda: self.bodies(long.id, "start"), "the long job to start")
        short = self.short.delay()
        wait_until(lambda: self.queue.get_job(short.id).status == "running", "the short job to be claimed")
        # Time for the pool to take it into its hand.
        time.sleep(0.5)
        return worker, long, short

    def date_back_heartbeat(self, worker_id):
        self.store.set_worker(worker_id, last_heartbeat=int(time.time() * 1000) - 60_000)

    @contextlib.contextmanager
    def heartbeat_held(self, worker_id):
        """PostgreSQL: the worker's row locked, its heartbeat dated back, so
        that its keep-alive's stamp waits on the lock as on a store that does
        not answer, while its claims, which never touch the row, go through."""
        import psycopg

        options = self.store.options
        with psycopg.connect(options["db_url"], connect_timeout=10,
                             options=f"-c search_path={options['schema']}") as holder:
            while True:
                self.date_back_heartbeat(worker_id)
                [(beat,)] = holder.execute("SELECT last_heartbeat FROM workers WHERE worker_id = %s FOR UPDATE",
                                           (worker_id,)).fetchall()
                # Else a stamp landed between the two: dated back again.
                if beat < int(time.time() * 1000) - 30_000:
                    break
                holder.rollback()
            try:
                yield
            finally:
                holder.rollback()

    def taken_over(self, long, short):
        wait_until(lambda: self.bodies(long.id, "end") == [(1, "second")] and
                   self.bodies(short.id, "end") == [(1, "second")], "the second worker to run both jobs")

    def check(self, long, short):
        # The first worker's try of "long" ends once let go; only then has
        # its thread come free for "short".
        self.let_go()
        wait_until(lambda: (0, "first") in self.bodies(long.id, "end"), "the first try of the long job to end")
        wait_until(lambda: f"job {short.id} was taken back from this worker before it started" in self.log("first")
                   or len(self.bodies(short.id, "start")) > 1, "the first worker to let go of the short job")
        # Time for a body that should not start to start.
        time.sleep(1)
        assert self.bodies(short.id, "start") == [(1, "second")]
        assert self.bodies(short.id, "end") == [(1, "second")]
        # A run under way when its worker froze goes on (at least once).
        assert self.bodies(long.id, "start") == [(0, "first"), (1, "second")]
        assert self.bodies(long.id, "end") == [(0, "first"), (1, "second")]
        for job, result in ((long, "long"), (short, "short")):
            stored = self.queue.get_job(job.id)
            assert (stored.status, stored.retry_count, self.queue.result(job.id)) == ("complete", 1, result)
        # The late outcome of the first try of "long" is not stored.
        assert f"job {long.id} was taken back from this worker" in self.log("first")
        wait_until(lambda: self.store.execution_claims() == [], "no execution claim to be left")


@pytest.fixture
def setup(tmp_path, store):
    made = Setup(tmp_path, store)
    with reaped(made.processes):
        yield made


def resume(process):
    process.send_signal(signal.SIGCONT)


def freeze(process, store):
    """Stops `process`. On SQLite, at a moment it holds no write lock on the
    store: a process stopped inside a write transaction holds every other
    writer off (the test's own too) until it runs again, which no worker
    could help, and the test would freeze it at some moment it did not
    choose."""
    while True:
        process.send_signal(signal.SIGSTOP)
        if "db_path" not in store.options:
            return
        probe = sqlite3.connect(store.options["db_path"], timeout=0.5, isolation_level=None)
        try:
            probe.execute("BEGIN IMMEDIATE")
            probe.execute("ROLLBACK")
            return
        except sqlite3.OperationalError:
            resume(process)
            time.sleep(0.05)
        finally:
            probe.close()


# A prefork worker claims nothing ahead of a free child.
FROZEN = [("sqlite", "threads"), ("postgres", "threads"), ("redis", "threads"), ("sqlite", "asyncio")]


@pytest.mark.parametrize(("store", "pool"), FROZEN, indirect=["store"])
def test_a_job_held_ahead_by_a_frozen_worker_is_not_started_when_it_wakes(setup, pool):
    first, long, short = setup.hold_ahead("first", pool=pool)
    freeze(first, setup.store)
    frozen_at = time.monotonic()
    try:
        setup.date_back_heartbeat("first")
        setup.worker("second", reap=1)
        setup.taken_over(long, short)
        time.sleep(max(0.0, frozen_at + FREEZE_SECONDS - time.monotonic()))
    finally:
        resume(first)
    setup.check(long, short)
    assert first.poll() is None


@pytest.mark.parametrize("store", ["postgres", "redis"], indirect=True)
def test_a_job_held_ahead_by_a_worker_cut_off_from_its_store_is_not_started_when_it_is_back(setup):
    url = setup.store.options["db_url"]
    parts = urllib.parse.urlsplit(url)
    proxy = TcpCut(parts.hostname, parts.port)
    try:
        first, long, short = setup.hold_ahead("first", options={**setup.store.options, "db_url": proxy.url(url)})
        proxy.cut()
        try:
            setup.date_back_heartbeat("first")
            setup.worker("second", reap=1)
            setup.taken_over(long, short)
            # Back within a third of the liveness window, but the worker
            # knows it lost touch with its store meanwhile.
            wait_until(lambda: "keep-alive failed" in setup.log("first"), "the first worker to miss a heartbeat")
        finally:
            proxy.restore()
        setup.check(long, short)
        assert first.poll() is None
    finally:
        proxy.close()
    # What the cut cost: connections of the first worker turned away.
    assert proxy.refused > 0


# The worker's keep-alive hangs on the store, its heartbeat there stale (as
# after a long hang), while it claims a job ahead of its busy thread: the
# claim is a moment old, but the heartbeat the store holds is not, so the job
# is looked up in the store before it starts, and it was taken back.
@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_job_claimed_ahead_while_the_keep_alive_hangs_is_not_started_once_taken_back(setup):
    first = setup.worker("first")
    long = setup.long.delay()
    wait_until(lambda: setup.bodies(long.id, "start"), "the long job to start")
    with setup.heartbeat_held("first"):
        # No stamp lands from now on.
        time.sleep(HANG_SECONDS)
        short = setup.short.delay()
        wait_until(lambda: setup.queue.get_job(short.id).status == "running", "the short job to be claimed")
        setup.worker("second", reap=1)
        # The first's thread comes free the moment the second takes the short
        # job back, well within a third of the window after its claim.
        wait_until(lambda: setup.queue.get_job(short.id).retry_count == 1, "the second worker to take it back")
        setup.let_go()
        wait_until(lambda: f"job {short.id} was taken back from this worker" in setup.log("first")
                   or (0, "first") in setup.bodies(short.id, "start"), "the first worker to come to the short job")
    wait_until(lambda: all(setup.queue.get_job(job.id).status == "complete" for job in (long, short)),
               "both jobs to complete")
    setup.check(long, short)
    assert first.poll() is None
