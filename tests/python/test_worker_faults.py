"""A worker process under faults, on each backend: Ctrl-C, a store that
cannot be written for a while, a crash and a restart, a second start under a
live worker's id, a crash another worker recovers from, a task that holds the interpreter lock, a job left running
without a claim, jobs without a deadline, (PostgreSQL, Redis) a server that ends
the worker's connections, and a Redis server killed and restarted under a busy worker.

Every test runs real worker processes and checks, through a ledger of its
own (a separate SQLite file the task writes to), how often each task body
started and ended, and the final state of every job.
"""

import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import psycopg
import pytest
import redis

from differences import differing
from store_access import Store
from test_worker_support import (DEADLINE_SECONDS, body_runs, child_env, new_ledger, new_queue, reaped,
                                 running_worker, sigint_at_default, wait_until)

# The worker process: runs the queue's "work" task, which notes in the
# ledger when it starts and when it ends. A job sleeps for its argument, but
# only while the file "slow" exists, so that a test can let a job it has
# seen start finish at once when it runs again.
_WORKER = """
import json, logging, os, sqlite3, sys, time
import drovek

# The records at and above LOG_LEVEL, when given, as their messages alone.
if "LOG_LEVEL" in os.environ:
    logging.basicConfig(level=os.environ["LOG_LEVEL"], format="%(message)s")

options, ledger_path, worker_id = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
slow = os.path.join(os.getcwd(), "slow")
queue = drovek.Queue(**options, workers=int(os.environ.get("WORKERS", "1")), scheduler_poll_interval_ms=10,
                     scheduler_reap_interval=int(os.environ.get("REAP", "100")))

def note(event):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?)", (drovek.current_job().id, event))
    ledger.close()

@queue.task(name="work")
def work(seconds):
    note("start")
    if os.path.exists(slow):
        time.sleep(seconds)
    note("end")
    return seconds

@queue.task(name="flaky", max_retries=3, retry_delays=[0, 0, 0])
def flaky(seconds):
    # Fails its first attempt, after it started.
    note("start")
    time.sleep(seconds)
    if drovek.current_job().retry_count == 0:
        raise RuntimeError("first attempt")
    note("end")

@queue.task(name="hold_lock")
def hold_lock(seconds):
    import ctypes
    note("start")
    # A foreign library's function called with the interpreter lock held.
    ctypes.PyDLL(None).usleep(int(seconds * 1_000_000))
    note("end")

try:
    queue.run_worker(worker_id=worker_id, drain_timeout_secs=30)
except KeyboardInterrupt:
    sys.exit(130)
"""


class Setup:
    def __init__(self, tmp_path, store):
        self.dir = tmp_path
        self.store = store
        self.ledger = str(tmp_path / "ledger.db")
        new_ledger(self.ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
        self.queue = new_queue(store, workers=1)
        self.work = self.queue.task(name="work")(lambda seconds: seconds)
        self.hold_lock = self.queue.task(name="hold_lock")(lambda seconds: None)
        self.flaky = self.queue.task(name="flaky", max_retries=3, retry_delays=[0, 0, 0])(lambda seconds: None)
        self.slow(True)
        # Every worker process started, killed after the test if it still runs.
        self.processes = []

    def slow(self, on):
        flag = self.dir / "slow"
        if on:
            flag.touch()
        elif flag.exists():
            flag.unlink()

    def worker(self, worker_id="w", options=None, stderr=subprocess.PIPE, **env):
        """A worker process on the store (`options`: its queue's constructor
        arguments instead). A worker that logs much needs a file for its
        `stderr`: a full pipe would stop it. Ctrl-C reaches it even when the
        tests run with SIGINT ignored."""
        environment = {**child_env(), **{key: str(value) for key, value in env.items()}}
        options = json.dumps(options or self.store.options)
        self.processes.append(subprocess.Popen([sys.executable, "-P", "-c", _WORKER, options, self.ledger, worker_id],
                                               env=environment, cwd=str(self.dir), stdout=subprocess.PIPE,
                                               stderr=stderr, text=True, preexec_fn=sigint_at_default))
        return self.processes[-1]

    def events(self, job_id):
        """(starts, ends) of the job's task body."""
        return body_runs(self.ledger, job_id)

    def claims(self):
        # No queue method reads execution claims.
        return len(self.store.execution_claims())


def recover_in_another_worker(setup, job_id, what):
    """Declares the worker "killed" dead and lets another worker, reaping at
    every tick, recover its job and run it to completion."""
    # A worker counts as dead once its last beat is 30 s old; the test
    # dates the killed one's last beat back rather than wait.
    setup.store.set_worker("killed", last_heartbeat=int(time.time() * 1000) - 60_000)
    setup.slow(False)
    rescuer = setup.worker(worker_id="rescuer", REAP=1)
    try:
        wait_until(lambda: setup.queue.get_job(job_id).status == "complete", f"{what} to complete")
    finally:
        stop(rescuer)


def stop(worker):
    """Ends a worker whose jobs are all done; what it wrote to a standard error piped to the test."""
    worker.kill()
    return worker.communicate(timeout=DEADLINE_SECONDS)[1]


@pytest.fixture
def setup(tmp_path, store):
    made = Setup(tmp_path, store)
    with reaped(made.processes):
        yield made


def test_first_ctrl_c_lets_the_running_job_finish_and_stores_its_result(setup):
    # Long enough that its end is still seconds away once the test has seen
    # it start, on a busy machine too.
    long = setup.work.delay(4.0)
    waiting = [setup.work.delay(0).id for _ in range(4)]
    worker = setup.worker()
    wait_until(lambda: setup.events(long.id)[0] == 1, "the long job to start")
    started = time.monotonic()
    worker.send_signal(signal.SIGINT)
    _, errors = worker.communicate(timeout=DEADLINE_SECONDS)

    assert worker.returncode == 130, errors
    # The job ran to its end and its outcome was stored before the exit.
    assert time.monotonic() - started >= 1.0
    assert setup.queue.get_job(long.id).status == "complete"
    assert setup.queue.result(long.id) == 4.0
    assert setup.events(long.id) == (1, 1)
    # Nothing else started; what the worker held unstarted went back.
    assert [(setup.queue.get_job(i).status, setup.queue.get_job(i).retry_count) for i in waiting] == [("pending", 0)] * 4
    assert [setup.events(i) for i in waiting] == [(0, 0)] * 4
    assert setup.claims() == 0


def test_second_ctrl_c_exits_at_once_and_returns_the_running_job(setup):
    long = setup.work.delay(60.0)
    worker = setup.worker()
    wait_until(lambda: setup.events(long.id)[0] == 1, "the long job to start")
    worker.send_signal(signal.SIGINT)
    time.sleep(0.5)
    started = time.monotonic()
    worker.send_signal(signal.SIGINT)
    _, errors = worker.communicate(timeout=DEADLINE_SECONDS)

    assert worker.returncode == 130, errors
    assert time.monotonic() - started < 10
    job = setup.queue.get_job(long.id)
    assert (job.status, job.retry_count) == ("pending", 0)
    assert setup.claims() == 0
    assert setup.events(long.id) == (1, 0)

    # Taken up again by the next worker, and run to its end once more.
    setup.slow(False)
    again = setup.worker()
    try:
        wait_until(lambda: setup.queue.get_job(long.id).status == "complete", "the returned job to complete")
    finally:
        stop(again)
    assert setup.events(long.id) == (2, 1)


@contextlib.contextmanager
def writes_held(store):
    """Another connection keeps the queue's writers out while the block runs.

    SQLite: the write lock, which writers wait for 5 s before they fail.
    PostgreSQL: an exclusive lock on the jobs table (reads go on), which the
    worker's connections wait for 1 s before they fail (see
    `impatient_options`)."""
    if store.backend == "sqlite":
        holder = sqlite3.connect(store.options["db_path"], isolation_level=None, timeout=60)
        holder.execute("BEGIN IMMEDIATE")
        yield
        holder.execute("COMMIT")
        holder.close()
        return
    with psycopg.connect(store.options["db_url"], options=f"-c search_path={store.options['schema']}") as holder:
        holder.execute("LOCK TABLE jobs IN EXCLUSIVE MODE")
        yield
        holder.commit()


def impatient_options(store):
    # A PostgreSQL writer waits out a lock held for less than the pool's
    # bound on lock waits; a shorter bound of the deployment's own, which
    # the pool keeps, makes it fail instead.
    if store.backend == "sqlite":
        return None
    return store.options_with_url(options="-c lock_timeout=1000")


# Holding writes out of Redis would pause the whole server, which other stores share.
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_outcomes_wait_out_a_write_lock_held_longer_than_the_busy_wait(setup):
    # Two rounds of jobs on four threads; each job runs long enough for the
    # lock to be taken while it runs.
    jobs = [job.id for job in setup.work.map([(1.0,)] * 8)]
    worker = setup.worker(WORKERS=4, options=impatient_options(setup.store))
    try:
        wait_until(lambda: sum(setup.events(i) == (1, 0) for i in jobs) >= 2, "jobs to be running")
        # Another connection takes the write lock for longer than a writer
        # waits (5 s on SQLite, 1 s on PostgreSQL), by 3 s: outcomes of the
        # jobs that finish meanwhile cannot be written and must be kept
        # until they can; the jobs left wait to be claimed.
        with writes_held(setup.store):
            time.sleep(8 if setup.store.backend == "sqlite" else 4)
        wait_until(lambda: all(setup.queue.get_job(i).status == "complete" for i in jobs), "every job to complete")
    finally:
        errors = stop(worker)
    # The lock outlasted a writer's wait: a write failed for it.
    assert ("database is locked" if setup.store.backend == "sqlite" else "lock timeout") in errors
    assert [setup.events(i) for i in jobs] == [(1, 1)] * 8
    assert setup.claims() == 0


def test_a_worker_restarted_under_its_id_takes_back_its_jobs_at_once(setup):
    long = setup.work.delay(60.0)
    crashed = setup.worker(worker_id="steady")
    wait_until(lambda: setup.events(long.id)[0] == 1, "the long job to start")
    crashed.kill()
    crashed.communicate(timeout=DEADLINE_SECONDS)
    assert setup.queue.get_job(long.id).status == "running"

    # The same id beats again at once, so its old claim never looks dead:
    # only the restart can tell the job was lost.
    setup.slow(False)
    restarted = setup.worker(worker_id="steady")
    try:
        wait_until(lambda: setup.queue.get_job(long.id).status == "complete", "the lost job to complete")
    finally:
        stop(restarted)
    job = setup.queue.get_job(long.id)
    assert job.retry_count == 1
    assert setup.events(long.id) == (2, 1)


def test_a_second_worker_under_a_live_workers_id_refuses_to_start(setup):
    long = setup.work.delay(3.0)
    first = setup.worker(worker_id="shared")
    try:
        wait_until(lambda: setup.events(long.id)[0] == 1, "the long job to start")
        second = setup.worker(worker_id="shared")
        _, err = second.communicate(timeout=DEADLINE_SECONDS)
        assert second.returncode != 0
        assert (f"RuntimeError: worker id 'shared' is in use by a live process (host {os.uname().nodename}, "
                f"pid {first.pid})") in err
        wait_until(lambda: setup.queue.get_job(long.id).status == "complete", "the long job to complete")
    finally:
        stop(first)
    # The refused start recovered nothing: the job ran once, to its end.
    assert setup.queue.get_job(long.id).retry_count == 0
    assert setup.events(long.id) == (1, 1)


# The beat is the worker loop's, whichever store it writes to.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_the_heartbeat_goes_on_while_a_task_holds_the_interpreter_lock(setup):
    job = setup.hold_lock.delay(7.0)
    worker = setup.worker(worker_id="holder")
    try:
        wait_until(lambda: setup.events(job.id)[0] == 1, "the task to take the lock")
        held_from = time.time() * 1000
        time.sleep(6.0)
        [(beat,)] = setup.store.rows("SELECT last_heartbeat FROM workers WHERE worker_id = 'holder'")
        # Python's own heartbeat thread cannot run while the lock is held.
        assert beat > held_from + 500
        wait_until(lambda: setup.queue.get_job(job.id).status == "complete", "the task to end")
    finally:
        stop(worker)
    assert setup.events(job.id) == (1, 1)


def test_a_running_job_without_any_claim_is_recovered(setup):
    setup.slow(False)
    job = setup.work.delay(0)
    # Left by a worker killed between taking the job and recording its claim.
    setup.store.set_job(job.id, status=1, started_at=int(time.time() * 1000) - 60_000)
    worker = setup.worker(REAP=1)
    try:
        wait_until(lambda: setup.queue.get_job(job.id).status == "complete", "the job to be recovered and run")
    finally:
        stop(worker)
    assert setup.queue.get_job(job.id).retry_count == 1
    assert setup.events(job.id) == (1, 1)


@pytest.mark.parametrize("timeout", [0, -5])
def test_a_job_without_a_deadline_is_never_timed_out(store, timeout):
    queue = new_queue(store, workers=1, scheduler_reap_interval=1)
    starts = []

    @queue.task(name="slow")
    def slow():
        starts.append(1)
        time.sleep(1.0)
        return "done"

    job = slow.enqueue(timeout=timeout)
    with running_worker(queue):
        wait_until(lambda: queue.get_job(job.id).status == "complete", "the job to complete")
    finished = queue.get_job(job.id)
    assert (finished.retry_count, queue.result(job.id), len(starts)) == (0, "done", 1)


def test_a_killed_workers_job_is_recovered_and_run_by_another_worker(setup):
    long = setup.work.delay(60.0)
    killed = setup.worker(worker_id="killed")
    wait_until(lambda: setup.events(long.id)[0] == 1, "the long job to start")
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=DEADLINE_SECONDS)
    assert setup.queue.get_job(long.id).status == "running"
    recover_in_another_worker(setup, long.id, "the lost job")
    assert setup.queue.get_job(long.id).retry_count == 1
    assert setup.events(long.id) == (2, 1)
    assert setup.claims() == 0
    assert [entry["error"] for entry in setup.queue.get_job_errors(long.id)] == [
        "worker killed died; recovering in-flight job"]


TERMINATED_JOBS = 600
# How long the test goes on ending the worker's connections: about a
# hundred are ended on Redis, fifty on PostgreSQL, many of them in the
# middle of a claim or an outcome. A worker whose every poll cycle fails
# pauses up to 5 s between cycles, as one on PostgreSQL does under this
# storm: kept up until the work is done, it would last a minute there.
STORM_SECONDS = 5


def socket_ports(pid):
    """The local TCP ports of the process's sockets."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):  # closed meanwhile
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    with open(f"/proc/{pid}/net/tcp") as table:
        entries = [line.split() for line in table.readlines()[1:]]
    return {int(entry[1].split(":")[1], 16) for entry in entries if entry[9] in inodes}


class PostgresConnections:
    """The worker's connections carry a name of their own, so that only they
    are ended: the test's queue and its direct connection stay up."""

    # The pool's size.
    most = 10

    def __init__(self, setup):
        self.store = setup.store
        self.name = f"drovek-{setup.store.options['schema']}"
        self.options = setup.store.options_with_url(application_name=self.name)

    def end_all(self, worker):
        [(count,)] = self.store.rows("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                                     "WHERE application_name = ?", (self.name,))
        return count

    def open_now(self, worker):
        return self.store.rows("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?", (self.name,))[0][0]


class RedisConnections:
    """The worker's connections are told apart from the test's by their
    ports, which belong to the worker process: other clients of the server
    (the test's queue, other test runs) stay up."""

    # The idle connections the pool keeps.
    most = 8

    def __init__(self, setup):
        self.client = setup.store.redis()
        self.options = None

    def _ids(self, worker):
        ports = socket_ports(worker.pid)
        return [client["id"] for client in self.client.client_list() if int(client["addr"].rsplit(":", 1)[1]) in ports]

    def end_all(self, worker):
        ids = self._ids(worker)
        pipe = self.client.pipeline(transaction=False)
        for client_id in ids:
            pipe.execute_command("CLIENT", "KILL", "ID", client_id)
        return sum(1 for ended in pipe.execute(raise_on_error=False) if ended == 1)

    def open_now(self, worker):
        return len(self._ids(worker))


# The task, how often each body starts and ends, and the retries each job
# spends: a body that fails its first attempt runs once more, as its retry.
# Failures under ended connections are checked on Redis, whose replies can
# be lost after a script ran.
@pytest.mark.parametrize("store, task, runs, retries", [
    ("postgres", "work", (1, 1), 0),
    ("redis", "work", (1, 1), 0),
    ("redis", "flaky", (2, 1), 1),
], indirect=["store"])
def test_connections_ended_by_the_server_are_replaced_and_nothing_is_lost(setup, task, runs, retries):
    # A storage call whose connection ends before its commit fails whole,
    # its transaction rolled back with the connection: a claim that failed
    # so was never made, and an outcome that failed so is kept and written
    # again. On Redis a call is one script, which runs whole or not at all,
    # but its reply may be lost after it ran: a claim then reads what it
    # took back from its receipt, and an outcome written again finds its
    # job already finished. So every body runs exactly once, but for the
    # retry of an attempt that failed.
    connections = (PostgresConnections if setup.store.backend == "postgres" else RedisConnections)(setup)
    jobs = [job.id for job in getattr(setup, task).map([(0.005,)] * TERMINATED_JOBS)]
    log = open(setup.dir / "worker.log", "w")
    worker = setup.worker(WORKERS=4, options=connections.options, stderr=log)
    ended = 0
    try:
        wait_until(lambda: sum(setup.events(i)[1] for i in jobs[:20]) >= 5, "jobs to start finishing")
        end = time.monotonic() + STORM_SECONDS
        # Ends every connection of the worker, again and again, while it works.
        while time.monotonic() < end and not all(setup.queue.get_job(i).status == "complete" for i in jobs[::50]):
            ended += connections.end_all(worker)
            time.sleep(0.05)
        wait_until(lambda: all(setup.queue.get_job(i).status == "complete" for i in jobs), "every job to complete")
        assert worker.poll() is None
        # What replaced the ended connections stays within the pool's bound.
        assert 1 <= connections.open_now(worker) <= connections.most
    finally:
        stop(worker)
        log.close()
    assert ended >= 10
    # An outcome whose store went away with its connection was kept for
    # another try: none was given up, and no store failure reached the
    # results' log as a refusal.
    refused = ("is lost", "result handling error: storage error", "result handling error: connection pool error",
               "result handling error: Redis", "result handling error: redis error")
    assert [line for line in (setup.dir / "worker.log").read_text().splitlines() if line.startswith("[drovek]")
            and any(text in line for text in refused)] == []
    assert differing({i: setup.events(i) for i in jobs}, dict.fromkeys(jobs, runs)) == {}
    assert differing({i: setup.queue.get_job(i).retry_count for i in jobs}, dict.fromkeys(jobs, retries)) == {}
    assert setup.claims() == 0


class OwnRedisServer:
    """A redis-server of the test's own on a free port, killed (SIGKILL) and
    started again on the same port and data. Every write reaches the
    append-only file before the server answers it, so a kill loses nothing
    the server acknowledged: what the worker meets afterwards comes from the
    outage alone."""

    def __init__(self, directory):
        directory.mkdir()
        self.directory = directory
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.process = None

    def start(self, *options):
        self.process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", str(self.directory),
             "--appendonly", "yes", "--appendfsync", "always", "--save", "", *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._accepts, "the Redis server to accept connections")

    def _accepts(self):
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
            return True
        return False

    def loaded(self, client):
        with contextlib.suppress(redis.exceptions.RedisError):
            return client.info("persistence")["loading"] == 0
        return False

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
        if self.process is not None:
            self.process.wait(timeout=DEADLINE_SECONDS)


@pytest.fixture
def own_redis(tmp_path):
    server = OwnRedisServer(tmp_path / "redis")
    server.start()
    try:
        yield server
    finally:
        server.kill()


def test_outcomes_are_kept_while_the_redis_server_restarts_and_every_job_runs_once(tmp_path, own_redis):
    # The server is killed while four threads run short jobs: the jobs the
    # worker holds go on ending while it is away, and again while it reads
    # its data back (answering LOADING meanwhile, slowed down here), and
    # their outcomes must wait for it rather than be dropped, which left
    # them Running for as long as the worker lived.
    store = Store({"backend": "redis", "db_url": own_redis.url})
    setup = Setup(tmp_path, store)
    with reaped(setup.processes):
        client = store.redis()
        filler = client.pipeline(transaction=False)
        for n in range(10_000):
            filler.set(f"filler:{n}", n)
        filler.execute()
        jobs = [job.id for job in setup.work.map([(0.01,)] * 400)]
        log_path = tmp_path / "worker.log"
        with open(log_path, "w") as log:
            worker = setup.worker(WORKERS=4, stderr=log)
        wait_until(lambda: sum(setup.events(i)[1] for i in jobs) >= 60, "jobs to start finishing")
        own_redis.kill()
        store.close()
        time.sleep(0.5)
        own_redis.start("--key-load-delay", "50", "--loading-process-events-interval-bytes", "1024")
        wait_until(lambda: own_redis.loaded(store.redis()), "the server to read its data back", seconds=60)
        wait_until(lambda: all(setup.queue.get_job(i).status == "complete" for i in jobs), "every job to complete")
        assert worker.poll() is None
        worker.send_signal(signal.SIGINT)
        worker.communicate(timeout=DEADLINE_SECONDS)
        assert worker.returncode == 130
    log = log_path.read_text()
    # The outage reached outcomes, which were kept, and none was given up.
    assert "not stored yet, trying again: Redis connection error" in log, log
    assert not [line for line in log.splitlines() if "is lost" in line or "result handling error: Redis" in line]
    assert differing({i: setup.events(i) for i in jobs}, dict.fromkeys(jobs, (1, 1))) == {}
    assert differing({i: setup.queue.get_job(i).retry_count for i in jobs}, dict.fromkeys(jobs, 0)) == {}
    assert setup.claims() == 0



def test_an_outcome_stored_while_its_reply_was_lost_counts_as_stored_once(tmp_path, own_redis):
    # The server is stopped (SIGSTOP) while a job ends, once a first job has
    # completed (its script is loaded): the writes of the outcome wait unread
    # in the server's sockets until the worker gives them up (its command
    # time-out, once for the batch and once for the job alone) and keeps the
    # outcome for another try. When the server goes on it stores them, with
    # no one left to read the replies; it is then killed and started again.
    # The next try finds the earlier write: the outcome is stored, logged as
    # such and not as a job not found, and no body runs twice.
    store = Store({"backend": "redis", "db_url": own_redis.url})
    setup = Setup(tmp_path, store)
    with reaped(setup.processes):
        jobs = [job.id for job in setup.work.map([(0.5,)] * 3)]
        log_path = tmp_path / "worker.log"
        with open(log_path, "w") as log:
            worker = setup.worker(stderr=log, LOG_LEVEL="INFO")
        wait_until(lambda: setup.queue.get_job(jobs[0]).status == "complete" and setup.events(jobs[1])[0] == 1,
                   "the first job to complete and the second to start")
        own_redis.process.send_signal(signal.SIGSTOP)
        wait_until(lambda: "not stored yet, trying again" in log_path.read_text(),
                   "the worker to give up the first try of the outcome", seconds=60)
        own_redis.process.send_signal(signal.SIGCONT)
        wait_until(lambda: setup.queue.get_job(jobs[1]).status == "complete",
                   "the writes the server read while stopped to be stored")
        own_redis.kill()
        store.close()
        time.sleep(0.5)
        own_redis.start()
        # It answers LOADING, the test's reads too, until it has read its
        # data back: long enough on a busy machine to be met.
        wait_until(lambda: own_redis.loaded(store.redis()), "the server to read its data back", seconds=60)
        wait_until(lambda: all(setup.queue.get_job(i).status == "complete" for i in jobs), "every job to complete")
        assert worker.poll() is None
        worker.send_signal(signal.SIGINT)
        worker.communicate(timeout=DEADLINE_SECONDS)
        assert worker.returncode == 130
    lines = log_path.read_text().splitlines()
    assert [line for line in lines if "job not found" in line or "result handling error" in line
            or "is lost" in line] == []
    kept = [line for line in lines if "not stored yet, trying again" in line]
    stored = [line for line in lines if "stored after" in line]
    assert len(kept) == len(stored) >= 1, lines
    assert f"outcome of job {jobs[1]} stored after" in "\n".join(stored), lines
    assert differing({i: setup.events(i) for i in jobs}, dict.fromkeys(jobs, (1, 1))) == {}
    assert differing({i: setup.queue.get_job(i).retry_count for i in jobs}, dict.fromkeys(jobs, 0)) == {}
    assert setup.claims() == 0
