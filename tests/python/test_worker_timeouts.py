"""Time-outs on the native pool: the worker that runs a job stops its task
where it runs once the job's time-out has passed (an exception raised in a
synchronous task's thread, a cancelled coroutine), and the job fails as timed
out, so that it is retried or dead-lettered by its max_retries.

The queues in this process turn the maintenance sweep off
(scheduler_reap_interval=0): the worker alone must enforce the deadline. The
worker processes sweep at every tick instead, and the sweep must leave a job
that a live worker holds to that worker.
"""

import asyncio
import json
import logging
import subprocess
import sys
import threading
import time

import pytest

from drovek import Middleware
from drovek.exceptions import TaskTimeoutError
from test_worker_support import (DEADLINE_SECONDS, child_env, new_ledger, new_queue, rows, running_worker,
                                 wait_for_status, wait_until)

TIMED_OUT = "job timed out after 1000ms"

# A worker process running the task "nap", which notes in the ledger when
# each run of its body starts and ends, and whether its sleep came to its end.
_WORKER = """
import json, sqlite3, sys, time, uuid
import drovek

options, ledger_path = json.loads(sys.argv[1]), sys.argv[2]
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10, scheduler_reap_interval=1)

def note(run, event):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?, ?, ?)", (run, drovek.current_job().id, event, time.time()))
    ledger.close()

@queue.task(name="nap", timeout=1, max_retries=1, retry_delays=[0])
def nap(seconds):
    run = uuid.uuid4().hex
    note(run, "start")
    try:
        time.sleep(seconds)
        note(run, "slept")
    finally:
        note(run, "end")

queue.run_worker()
"""


class TimeOuts(Middleware):
    def __init__(self):
        self.jobs = []

    def on_timeout(self, ctx):
        self.jobs.append(ctx.id)


def warnings_for(caplog, job_id):
    """The pool's warnings about the job (the result handler's line about
    its retry is another logger's)."""
    return [record.getMessage() for record in caplog.records
            if record.name.startswith("drovek.worker") and record.levelno == logging.WARNING
            and job_id in record.getMessage()]


def test_a_sleeping_task_ends_timed_out_and_its_runs_never_overlap(store, tmp_path):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "run TEXT NOT NULL, job_id TEXT NOT NULL, event TEXT NOT NULL, at REAL NOT NULL", table="runs")
    queue = new_queue(store)
    nap = queue.task(name="nap", timeout=1, max_retries=1)(lambda seconds: None)
    # Sleeps past the 1 s time-out by as much again: the worker's stop must
    # come while the body sleeps, late as a loaded machine may make it.
    job = nap.delay(2.0)
    # Two processes of two threads each: a retry started while the first
    # run still slept would have somewhere to run.
    workers = [subprocess.Popen([sys.executable, "-P", "-c", _WORKER, store.to_json(), ledger], env=child_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        dead = wait_for_status(queue, job.id, "dead")
        runs = {}
        for run, event, at in rows(ledger, "SELECT run, event, at FROM runs WHERE job_id = ?", (job.id,)):
            runs.setdefault(run, {})[event] = at
    finally:
        for worker in workers:
            worker.kill()
            worker.communicate(timeout=DEADLINE_SECONDS)

    assert (dead.retry_count, dead.error) == (1, TIMED_OUT)
    assert [(error["attempt"], error["error"]) for error in queue.get_job_errors(job.id)] == [(0, TIMED_OUT),
                                                                                              (1, TIMED_OUT)]
    # Each run was stopped where it slept, once its sleep returned, and the
    # retry started only after the first run had ended.
    assert [sorted(events) for events in runs.values()] == [["end", "start"]] * 2
    first, second = sorted(runs.values(), key=lambda events: events["start"])
    assert first["end"] <= second["start"]


@pytest.mark.parametrize("kind", ["busy loop", "coroutine"])
def test_a_task_past_its_deadline_is_stopped_and_its_job_fails_as_timed_out(store, kind, caplog):
    queue = new_queue(store, scheduler_reap_interval=0)
    timeouts = TimeOuts()
    queue.add_middleware(timeouts)
    runs = []

    if kind == "busy loop":
        @queue.task(name="busy", timeout=1, max_retries=1, retry_delays=[0])
        def task():
            runs.append("start")
            n, give_up = 0, time.monotonic() + 15
            # Pure Python but for a clock reading every million turns, so
            # that a task that is never stopped still ends.
            while n % 1_000_000 or time.monotonic() < give_up:
                n += 1
            runs.append("end")
    else:
        @queue.task(name="busy", timeout=1, max_retries=1, retry_delays=[0])
        async def task():
            runs.append("start")
            await asyncio.sleep(15)
            runs.append("end")

    job = task.delay()
    with caplog.at_level(logging.WARNING, logger="drovek"), running_worker(queue):
        dead = wait_for_status(queue, job.id, "dead")
        wait_until(lambda: len(warnings_for(caplog, job.id)) == 2, "a warning per run")

    assert (dead.retry_count, dead.error) == (1, TIMED_OUT)
    assert runs == ["start", "start"]
    assert timeouts.jobs == [job.id, job.id]
    # Each route says how its stop reaches the task, which tells a user why
    # a task blocked in a call outlives its time-out there.
    how = {"busy loop": "raising TaskTimeoutError in its thread: the task stops at its next Python instruction",
           "coroutine": "cancelling it: a coroutine stops at its next await"}[kind]
    assert warnings_for(caplog, job.id) == [f"[drovek] Task busy[{job.id}] exceeded its 1000ms timeout; {how}, so a "
                                            "blocking call in it runs to its end first"] * 2


@pytest.mark.parametrize("route", ["sync", "async"])
def test_a_task_that_catches_its_time_out_and_returns_has_succeeded(store, route):
    queue = new_queue(store, scheduler_reap_interval=0)
    timeouts = TimeOuts()
    queue.add_middleware(timeouts)

    if route == "sync":
        @queue.task(name="stubborn", timeout=1, max_retries=0)
        def task():
            try:
                while True:
                    time.sleep(0.05)
            except TaskTimeoutError:
                return "gave up in time"
    else:
        @queue.task(name="stubborn", timeout=1, max_retries=0)
        async def task():
            try:
                await asyncio.sleep(15)
            except asyncio.CancelledError:
                return "gave up in time"

    job = task.delay()
    with running_worker(queue):
        done = wait_for_status(queue, job.id, {"complete", "dead"})
    assert (done.status, done.retry_count, queue.result(job.id)) == ("complete", 0, "gave up in time")
    assert timeouts.jobs == []


# One thread runs every job, so each follows the one before it there; the
# store plays no part.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_later_jobs_on_the_runner_thread_are_not_disturbed(store):
    queue = new_queue(store, workers=1, scheduler_reap_interval=0)

    @queue.task(name="quick", timeout=1)
    def quick():
        return threading.get_ident()

    @queue.task(name="long")
    def long_():
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            time.sleep(0.01)
        return threading.get_ident()

    @queue.task(name="caught", timeout=1)
    def caught():
        try:
            while True:
                time.sleep(0.01)
        except TaskTimeoutError:
            return threading.get_ident()

    def run(task):
        job = task.delay()
        done = wait_for_status(queue, job.id, {"complete", "dead"})
        return done.status, done.retry_count, queue.result(job.id)

    with running_worker(queue):
        # "long" runs past the deadline of the job before it, which ended in
        # time; "quick" runs right after a job that the time-out stopped.
        outcomes = [run(task) for task in (quick, long_, caught, quick)]
    thread = outcomes[0][2]
    assert outcomes == [("complete", 0, thread)] * 4


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
@pytest.mark.parametrize("timeout", [0, -5])
def test_a_coroutine_without_a_deadline_is_never_cancelled(store, timeout):
    queue = new_queue(store, scheduler_reap_interval=0)

    @queue.task(name="patient")
    async def patient():
        await asyncio.sleep(0.2)
        return "done"

    job = patient.enqueue(timeout=timeout)
    with running_worker(queue):
        done = wait_for_status(queue, job.id, {"complete", "dead"})
    assert (done.status, queue.result(job.id)) == ("complete", "done")
