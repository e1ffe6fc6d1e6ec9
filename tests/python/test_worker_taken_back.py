"""A run taken back from its worker, on each backend: a frozen worker is
presumed dead, its jobs run again in another, and what its first tries store
when it wakes changes nothing; a job the store holds under a live worker's
claim that the worker never received is put back and run; a result that
comes back without its claim (a fault of the pool) puts its job back.

Every test runs real worker processes and counts, through a ledger of its
own, how often each task body started and ended, and checks every job's
final state.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, new_queue, reaped, rows, sigint_at_default, wait_until

# The worker process. "late" sleeps 4 s on its first try, reports progress
# 99, then fails or returns "stale" as its argument says; a later try reports
# progress 50, sleeps 10 s and returns "fresh". "after" and "work" just run;
# so does the coroutine "unclaimed", whose first run the executor reports
# without its claim, as a faulty pool would.
_WORKER = """
import asyncio, json, logging, os, sqlite3, sys, time
import drovek
from drovek import _drovek
from drovek.async_support import executor

logging.basicConfig(level="WARNING", format="%(levelname)s %(name)s %(message)s")
options, ledger_path, worker_id = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
queue = drovek.Queue(**options, workers=3, scheduler_poll_interval_ms=10,
                     scheduler_reap_interval=int(os.environ.get("REAP", "100")))

def note(event):
    job = drovek.current_job()
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs (job_id, try, event) VALUES (?, ?, ?)", (job.id, job.retry_count, event))
    ledger.close()

@queue.task(name="late", max_retries=3, retry_delays=[0, 0, 0])
def late(outcome):
    job = drovek.current_job()
    note("start")
    if job.retry_count == 0:
        time.sleep(4)
        queue.update_progress(job.id, 99)
        note("end")
        if outcome == "fail":
            raise RuntimeError("the first try failed")
        return "stale"
    queue.update_progress(job.id, 50)
    time.sleep(10)
    note("end")
    return "fresh"

@queue.task(name="after")
def after():
    note("start")
    note("end")
    return "after"

@queue.task(name="work")
def work():
    note("start")
    note("end")
    return "done"

@queue.task(name="unclaimed")
async def unclaimed():
    note("start")
    note("end")
    return "done"

def runs_of(job_id):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    try:
        return ledger.execute("SELECT COUNT(*) FROM runs WHERE job_id = ? AND event = 'end'", (job_id,)).fetchone()[0]
    finally:
        ledger.close()

class DroppingClaims(executor.AsyncTaskExecutor):
    async def _report(self, report, claim, job_id, task_name, *arguments):
        if task_name == "unclaimed" and runs_of(job_id) == 1:
            while not _drovek._report_without_claim_for_tests(self._sender, job_id, task_name):
                await asyncio.sleep(0.005)
            return
        await super()._report(report, claim, job_id, task_name, *arguments)

executor.AsyncTaskExecutor = DroppingClaims
queue.run_worker(worker_id=worker_id, drain_timeout_secs=30)
"""


class Setup:
    def __init__(self, tmp_path, store):
        self.dir = tmp_path
        self.store = store
        self.ledger = str(tmp_path / "ledger.db")
        new_ledger(self.ledger, "seq INTEGER PRIMARY KEY, job_id TEXT NOT NULL, try INTEGER NOT NULL, "
                   "event TEXT NOT NULL", table="runs")
        self.queue = new_queue(store)
        self.late = self.queue.task(name="late", max_retries=3, retry_delays=[0, 0, 0])(lambda outcome: None)
        self.after = self.queue.task(name="after")(lambda: None)
        self.work = self.queue.task(name="work")(lambda: None)
        self.unclaimed = self.queue.task(name="unclaimed")(lambda: None)
        self.processes = []

    def worker(self, worker_id, **env):
        """A worker process; what it logs goes to a file named after it."""
        log = open(self.dir / f"{worker_id}.log", "w")  # noqa: SIM115 - the process writes it
        environment = {**child_env(), **{key: str(value) for key, value in env.items()}}
        self.processes.append(subprocess.Popen(
            [sys.executable, "-P", "-c", _WORKER, json.dumps(self.store.options), self.ledger, worker_id],
            env=environment, cwd=str(self.dir), stdout=subprocess.DEVNULL, stderr=log,
            preexec_fn=sigint_at_default))
        return self.processes[-1]

    def log(self, worker_id):
        return (self.dir / f"{worker_id}.log").read_text()

    def events(self, job_id):
        """(try, event) of the job's task bodies, in the order they came."""
        return rows(self.ledger, "SELECT try, event FROM runs WHERE job_id = ? ORDER BY seq", (job_id,))

    def started(self, job_id, attempt):
        return (attempt, "start") in self.events(job_id)

    def order(self):
        return rows(self.ledger, "SELECT job_id, try, event FROM runs ORDER BY seq")


@pytest.fixture
def setup(tmp_path, store):
    made = Setup(tmp_path, store)
    with reaped(made.processes):
        yield made


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGCONT)
        process.kill()
    process.wait(timeout=DEADLINE_SECONDS)


def test_the_late_outcomes_of_a_frozen_workers_tries_change_nothing(setup):
    fails = setup.late.delay("fail")
    succeeds = setup.late.delay("succeed")
    dependent = setup.after.enqueue(depends_on=[succeeds.id])

    frozen = setup.worker("frozen")
    wait_until(lambda: setup.started(fails.id, 0) and setup.started(succeeds.id, 0), "the first tries to start")
    time.sleep(0.2)
    frozen.send_signal(signal.SIGSTOP)
    # Its heartbeat lapses: dated back rather than waited out.
    setup.store.set_worker("frozen", last_heartbeat=int(time.time() * 1000) - 60_000)

    rescuer = setup.worker("rescuer", REAP=1)
    try:
        wait_until(lambda: setup.started(fails.id, 1) and setup.started(succeeds.id, 1), "the second tries to start")
        time.sleep(2)
        frozen.send_signal(signal.SIGCONT)
        # The first tries end while the second ones still run.
        wait_until(lambda: (0, "end") in setup.events(fails.id) and (0, "end") in setup.events(succeeds.id),
                   "the first tries to end")
        wait_until(lambda: all(setup.queue.get_job(job.id).status == "complete"
                               for job in (fails, succeeds, dependent)), "every job to complete")
        # Time for a third try to start, were the late failure stored.
        time.sleep(1.5)
    finally:
        stop(frozen)
        stop(rescuer)

    for job in (fails, succeeds):
        # One body per try, the second never beside a third.
        assert setup.events(job.id) == [(0, "start"), (1, "start"), (0, "end"), (1, "end")]
        stored = setup.queue.get_job(job.id)
        assert (stored.status, stored.retry_count, setup.queue.result(job.id)) == ("complete", 1, "fresh")
        # Nor did the first try's progress report land over the second's.
        assert stored.progress == 50
    assert [entry["error"] for entry in setup.queue.get_job_errors(fails.id)] == [
        "worker frozen died; recovering in-flight job"]
    # The dependent waited for the try whose outcome counts.
    order = setup.order()
    assert order.index((succeeds.id, 1, "end")) < order.index((dependent.id, 0, "start"))
    assert setup.events(dependent.id) == [(0, "start"), (0, "end")]
    for job in (fails, succeeds):
        assert f"WARNING drovek.worker [drovek] job {job.id} was taken back from this worker" in setup.log("frozen")
    assert setup.store.execution_claims() == []


def test_a_job_held_under_a_live_workers_claim_that_it_never_received_is_put_back(setup):
    first = setup.work.delay()
    worker = setup.worker("live")
    try:
        wait_until(lambda: setup.queue.get_job(first.id).status == "complete", "the worker to run")
        # As a claim whose reply was lost leaves it: running under the live
        # worker's claim, which the worker never heard of.
        # Due in an hour, so that the worker cannot claim it meanwhile.
        lost = setup.work.enqueue(delay_seconds=3600)
        claimed_at = int(time.time() * 1000) - 10_000
        setup.store.set_job(lost.id, status=1, started_at=claimed_at)
        setup.store.add_execution_claim(lost.id, "live", "a-lost-reply", claimed_at)
        wait_until(lambda: setup.queue.get_job(lost.id).status == "complete", "the held job to run", seconds=15)
    finally:
        stop(worker)
    stored = setup.queue.get_job(lost.id)
    # Put back, not failed: no try of it had run.
    assert (stored.retry_count, setup.queue.result(lost.id)) == (0, "done")
    assert setup.events(lost.id) == [(0, "start"), (0, "end")]
    assert f"job {lost.id} was held under this worker's claim" in setup.log("live")
    assert setup.store.execution_claims() == []


def test_a_result_that_comes_back_without_its_claim_puts_its_job_back_to_run_again(setup):
    job = setup.unclaimed.delay()
    worker = setup.worker("faulty")
    try:
        wait_until(lambda: setup.queue.get_job(job.id).status == "complete", "the job to complete")
    finally:
        stop(worker)
    # The first run's outcome was not stored; the job went back to its
    # queue, without spending a retry, and ran again.
    assert setup.events(job.id) == [(0, "start"), (0, "end"), (0, "start"), (0, "end")]
    stored = setup.queue.get_job(job.id)
    assert (stored.status, stored.retry_count, setup.queue.result(job.id)) == ("complete", 0, "done")
    assert setup.queue.get_job_errors(job.id) == []
    log = setup.log("faulty")
    assert (f"ERROR drovek.worker [drovek] result handling error: worker error: job {job.id} came back from its run "
            "without its claim, an internal fault of the pool that ran it: its outcome is not stored, and it goes "
            "back to its queue") in log
    # Not told as a run taken back: none was.
    assert "was taken back" not in log
    assert setup.store.execution_claims() == []
