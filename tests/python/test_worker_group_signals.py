"""A stop signal sent to a worker's whole process group, as a terminal's
Ctrl-C, systemd's default stop and supervisord's stopasgroup send it, drains
as one sent to the worker alone does: every process of the worker, the
processes a job started included, receives it, and still the running job
ends with its own result, spends no attempt and runs once. A prefork child
sent SIGTERM alone finishes its job too, and the worker starts another; a
job that reaches a child as it leaves goes back to the queue unspent.

Each case runs a real worker command in a process group of its own; a
ledger of the test's own notes every run of a task body and of the
processes it starts."""

import contextlib
import os
import signal
import subprocess
import sys

import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, body_runs, children_of, leaving_child_program,
                                 ledgered_app, new_queue, processes_in, reaped, rows, sigint_at_default,
                                 wait_for_status, wait_until)

_APP = """
import multiprocessing, os, signal, sqlite3, time
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=1, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + """

@queue.task(name="sleeps")
def sleeps(seconds, leave=False):
    note("start")
    time.sleep(seconds)
    # As a stop signal sent to this process alone at the worst moment: the
    # pool may hand it the next job as it leaves.
    if leave:
        os.kill(os.getpid(), signal.SIGTERM)
    note("end")
    return 42

# The helper's finally block runs whenever Python unwinds it.
@queue.task(name="helper")
def helper():
    note("start")
    pid = os.fork()
    if pid == 0:
        try:
            note("helper started")
            time.sleep(3)
        finally:
            note("helper finally")
        os._exit(7)
    status = os.waitpid(pid, 0)[1]
    note("end")
    return os.waitstatus_to_exitcode(status)

def doubled(n):
    note(f"double {n}")
    time.sleep(3)
    return 2 * n

@queue.task(name="pool_map")
def pool_map():
    note("start")
    with multiprocessing.get_context("fork").Pool(2) as pool:
        total = sum(pool.map(doubled, [3, 4], chunksize=1))
    note("end")
    return total
"""

# The notes that say the job's processes all run, so that the signal comes
# while they do.
_RUNNING = {"sleeps": ["start"], "helper": ["helper started"], "pool_map": ["double 3", "double 4"]}


@pytest.fixture
def app(tmp_path):
    db, ledger, env = ledgered_app(tmp_path, _APP)
    processes = []
    with reaped(processes):
        try:
            yield tmp_path, new_queue(db, workers=1), ledger, env, processes
        finally:
            for pid in set(processes_in(tmp_path)) - {process.pid for process in processes}:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


def start_worker(directory, env, processes, pool):
    """The worker command in a process group of its own, as a service
    manager or a terminal starts it; Ctrl-C reaches it even when the tests
    run with SIGINT ignored."""
    with open(directory / "worker.log", "a") as log:
        worker = subprocess.Popen(
            [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", pool, "--threads", "1",
             "--drain-timeout", "15"],
            cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True,
            preexec_fn=sigint_at_default)
    processes.append(worker)
    return worker


def events(ledger, job_id):
    return sorted(event for (event,) in rows(ledger, "SELECT event FROM runs WHERE job_id = ?", (job_id,)))


# (pool, task, signal, result, the events of the processes the job started)
# for a signal sent to the group while the job runs. The command exits 130
# after a Ctrl-C and 0 after SIGTERM.
_CASES = [
    # The helper inherits the prefork child's ignored SIGINT, as any
    # program's child inherits an ignored signal, and ends as it would.
    ("prefork", "helper", signal.SIGINT, 7, ["helper finally", "helper started"]),
    ("prefork", "pool_map", signal.SIGINT, 14, ["double 3", "double 4"]),
    ("prefork", "sleeps", signal.SIGTERM, 42, []),
    ("threads", "sleeps", signal.SIGTERM, 42, []),
    # Forked from the worker, the helper is a plain Python program: the
    # KeyboardInterrupt unwinds its finally blocks, then it ends by SIGINT.
    ("threads", "helper", signal.SIGINT, -signal.SIGINT, ["helper finally", "helper started"]),
]


@pytest.mark.parametrize(("pool", "task", "signum", "result", "helped"), _CASES,
                         ids=[f"{pool}-{task}-{signal.Signals(signum).name}" for pool, task, signum, _, _ in _CASES])
def test_a_stop_signal_sent_to_the_whole_group_lets_the_running_job_end_with_its_own_result(app, pool, task, signum,
                                                                                           result, helped):
    directory, queue, ledger, env, processes = app
    job = queue.task(name=task)(lambda *args: None).delay(*([3] if task == "sleeps" else []))
    worker = start_worker(directory, env, processes, pool)
    wait_until(lambda: all(note in events(ledger, job.id) for note in _RUNNING[task]), f"{task} to run")
    os.killpg(worker.pid, signum)
    worker.wait(timeout=DEADLINE_SECONDS)

    stored = queue.get_job(job.id)
    log = (directory / "worker.log").read_text()
    assert (stored.status, stored.retry_count, queue.result(job.id)) == ("complete", 0, result), log
    assert body_runs(ledger, job.id) == (1, 1)
    assert [event for event in events(ledger, job.id) if event not in ("start", "end")] == helped
    assert worker.returncode == (130 if signum == signal.SIGINT else 0), log
    wait_until(lambda: not processes_in(directory), "every process of the worker to end")


def test_a_prefork_child_sent_sigterm_alone_finishes_its_job_and_the_worker_starts_another(app):
    directory, queue, ledger, env, processes = app
    sleeps = queue.task(name="sleeps")(lambda seconds, leave=False: None)
    first = sleeps.delay(3)
    worker = start_worker(directory, env, processes, "prefork")
    wait_until(lambda: body_runs(ledger, first.id)[0] == 1, "the first job to start")
    [child] = children_of(worker.pid)
    os.kill(child, signal.SIGTERM)
    wait_for_status(queue, first.id, "complete")
    assert (queue.get_job(first.id).retry_count, queue.result(first.id)) == (0, 42)
    wait_until(lambda: child not in children_of(worker.pid), "the signalled child to end")

    # Each job sends its own child SIGTERM as it ends, just as the pool may
    # hand that child the next one.
    jobs = [sleeps.delay(0, leave=True).id for _ in range(6)]
    for job_id in jobs:
        wait_for_status(queue, job_id, "complete")
    assert [(queue.get_job(job_id).retry_count, queue.result(job_id)) for job_id in jobs] == [(0, 42)] * 6
    assert [body_runs(ledger, job_id) for job_id in [first.id, *jobs]] == [(1, 1)] * 7
    assert worker.poll() is None

    worker.send_signal(signal.SIGTERM)
    worker.wait(timeout=DEADLINE_SECONDS)
    assert worker.returncode == 0
    wait_until(lambda: not processes_in(directory), "every process of the worker to end")


def test_a_job_that_reaches_a_prefork_child_as_it_leaves_goes_back_unspent_and_runs_in_the_next_child(app):
    directory, queue, ledger, env, processes = app
    job = queue.task(name="sleeps")(lambda seconds, leave=False: None).delay(0)
    worker = start_worker(directory, env | {"DROVEK_PYTHON": leaving_child_program(directory)}, processes, "prefork")
    wait_for_status(queue, job.id, "complete")

    assert (directory / "left.flag").exists()
    assert (queue.get_job(job.id).retry_count, queue.result(job.id)) == (0, 42)
    assert body_runs(ledger, job.id) == (1, 1)
    worker.send_signal(signal.SIGTERM)
    worker.wait(timeout=DEADLINE_SECONDS)
    assert worker.returncode == 0
