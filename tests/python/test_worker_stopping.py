"""A worker stopped before its queue is empty, on each backend: what it
leaves in storage, and what the next worker finds."""

import subprocess
import sys
import threading

import pytest

from drovek.async_support import executor as executor_module
from test_worker_support import DEADLINE_SECONDS, child_env, new_queue, running_worker, sigint_at_default, wait_until

WAITING = 5


def define_step(queue, kind, started, release, runs):
    def body(n):
        runs.append(n)
        if n == 0:
            started.set()
            release.wait(DEADLINE_SECONDS)
        return n

    if kind == "thread":

        @queue.task(name="step")
        def step(n):
            return body(n)

    else:

        @queue.task(name="step")
        async def step(n):
            # Blocking its event loop keeps the first job running until the
            # worker stops the executor, which then cannot cancel it.
            return body(n)

    return step


# The first job holds the one permit of its route; the pool waits for it
# with the second, and the rest of what the in-flight cap lets the poller
# hand over waits in the dispatch channel.
@pytest.mark.parametrize(("kind", "workers", "async_concurrency", "handed_over"), [
    ("thread", 1, 100, 3),
    ("coroutine", 2, 1, 2),
])
def test_stopped_worker_returns_unstarted_jobs_and_stores_the_late_result(store, monkeypatch, kind, workers,
                                                                          async_concurrency, handed_over):
    queue = new_queue(store, workers=workers)
    started, release, runs = threading.Event(), threading.Event(), []
    step = define_step(queue, kind, started, release, runs)
    if kind == "coroutine":
        # The coroutine ends only as the worker stops its executor, after the
        # worker thread has been joined.
        stop = executor_module.AsyncTaskExecutor.stop

        def release_and_stop(executor):
            release.set()
            stop(executor)

        monkeypatch.setattr(executor_module.AsyncTaskExecutor, "stop", release_and_stop)
    first = step.delay(0)
    waiting = [job.id for job in step.map([(n,) for n in range(1, WAITING + 1)])]

    def running_count():
        return sum(queue.get_job(job_id).status == "running" for job_id in waiting)

    def claims_of_waiting():
        # No queue method reads execution claims.
        return sorted(set(store.execution_claims()) & set(waiting))

    thread = threading.Thread(target=queue.run_worker,
                              kwargs={"drain_timeout_secs": 0, "async_concurrency": async_concurrency}, daemon=True)
    thread.start()
    wait_until(started.is_set, "the first job")
    wait_until(lambda: running_count() >= handed_over, "jobs handed to the pool")
    queue.request_shutdown()
    # Given back while the first job still runs, not after it.
    wait_until(lambda: running_count() == 0 and not claims_of_waiting(), "the unstarted jobs to be given back")
    if kind == "thread":
        release.set()
    thread.join(DEADLINE_SECONDS)
    assert not thread.is_alive(), "run_worker did not return"

    assert runs == [0]
    # No job is left running: the first is complete and every other one pending.
    assert queue.get_job(first.id).status == "complete"
    assert queue.result(first.id) == 0
    assert [(job.status, job.retry_count) for job in map(queue.get_job, waiting)] == [("pending", 0)] * WAITING
    assert claims_of_waiting() == []

    with running_worker(queue):
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in waiting), "the second worker")
    assert sorted(runs) == list(range(WAITING + 1))
    assert [queue.result(job_id) for job_id in waiting] == list(range(1, WAITING + 1))


_INTERRUPTED_WHILE_JOBS_WAIT = """
import os, signal, sys, threading, time
import drovek
from store_access import Store

store = Store.from_json(sys.argv[1])
queue = drovek.Queue(**store.options, workers=1, scheduler_poll_interval_ms=10)
release = threading.Event()

def claims():
    # No queue method reads execution claims.
    return len(store.execution_claims())

def watch():
    # The first job still holds the only thread; the others must not wait for it.
    end = time.monotonic() + 30
    while time.monotonic() < end and not (all(queue.get_job(i).status == "pending" for i in waiting) and claims() == 1):
        time.sleep(0.02)
    print(" ".join(queue.get_job(i).status for i in waiting), claims(), flush=True)
    release.set()

@queue.task(name="hold")
def hold(n):
    if n == 0:
        os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=watch).start()
        release.wait(30)
    return n

first = hold.delay(0)
waiting = [job.id for job in hold.map([(n,) for n in range(1, 6)])]

try:
    queue.run_worker(drain_timeout_secs=30)
except KeyboardInterrupt:
    # Raised once the job that was running has ended and its outcome is stored.
    print(queue.get_job(first.id).status, claims(), flush=True)
"""


def test_interrupted_worker_gives_back_the_jobs_it_never_started(store, tmp_path):
    finished = subprocess.run(
        [sys.executable, "-P", "-c", _INTERRUPTED_WHILE_JOBS_WAIT, store.to_json()],
        capture_output=True, text=True, timeout=DEADLINE_SECONDS * 2, env=child_env(), cwd=str(tmp_path),
        preexec_fn=sigint_at_default,
    )
    assert finished.returncode == 0, finished.stderr
    given_back, after = finished.stdout.splitlines()
    assert given_back.split() == ["pending"] * WAITING + ["1"]
    assert after.split() == ["complete", "0"]


_CTRL_C_WHILE_LOGGING = """
import logging, os, signal, sys, threading
import drovek

queue = drovek.Queue(db_path=sys.argv[1], workers=1, scheduler_poll_interval_ms=10)
runs = []

class CtrlCOnce(logging.Handler):
    # The Ctrl-C lands while a record of the worker's own thread is being
    # handled, so it surfaces inside the logging call.
    sent = False

    def emit(self, record):
        if not CtrlCOnce.sent and threading.current_thread() is threading.main_thread():
            CtrlCOnce.sent = True
            os.kill(os.getpid(), signal.SIGINT)
            sum(range(1000))  # bytecode to run the signal handler on

@queue.task(name="count")
def count(n):
    runs.append(n)
    return n

jobs = [count.delay(n) for n in range(3)]
logging.getLogger().addHandler(CtrlCOnce())
logging.getLogger().setLevel(logging.DEBUG)
try:
    queue.run_worker(drain_timeout_secs=5)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", CtrlCOnce.sent, flush=True)
print(" ".join(queue.get_job(job.id).status for job in jobs), runs.count(0), runs.count(1), runs.count(2))
"""


def test_ctrl_c_that_lands_inside_a_log_record_still_stops_the_worker(tmp_path):
    finished = subprocess.run(
        [sys.executable, "-P", "-c", _CTRL_C_WHILE_LOGGING, str(tmp_path / "drovek.db")],
        capture_output=True, text=True, timeout=DEADLINE_SECONDS * 2, env=child_env(), cwd=str(tmp_path),
        preexec_fn=sigint_at_default,
    )
    assert finished.returncode == 0, finished.stderr
    outcome, states = finished.stdout.splitlines()
    assert outcome == "interrupted True"
    # Each job either ran once and is complete, or never started and waits.
    for state, runs in zip(states.split()[:3], states.split()[3:]):
        assert (state, runs) in {("complete", "1"), ("pending", "0")}, states
