"""A task whose call returns a coroutine, as a plain decorator over an async
def makes it, run by real worker processes on either pool: what it returned
is awaited as a coroutine task is, with the job's deadline, its failures and
their tracebacks. A ledger of the test's own counts every run of each body."""

import signal
import subprocess
import sys

import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, ledgered_app, new_queue, reaped, rows,
                                 wait_for_status, wait_until)

_APP = """
import asyncio, functools, os, sqlite3
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + """

# A plain wrapper: its call returns the coroutine, unawaited.
def logged(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper

@queue.task(name="double")
@logged
async def double(x):
    note("start")
    await asyncio.sleep(0)
    note("end")
    return (x * 2, drovek.current_job().task_name)

@queue.task(name="breaks", max_retries=1, retry_delays=[0])
@logged
async def breaks():
    note("start")
    await asyncio.sleep(0)
    raise ValueError("broken in the coroutine")

@queue.task(name="naps", timeout=1, max_retries=1, retry_delays=[0])
@logged
async def naps():
    note("start")
    try:
        await asyncio.sleep(60)
        note("slept")
    finally:
        note("end")
"""

_RAISED_AT = _APP.split("\n").index('    raise ValueError("broken in the coroutine")') + 1


@pytest.fixture
def app(tmp_path):
    """(queue, events of a job's body runs, a worker command starter); the
    workers are killed at the end, whatever is left of them."""
    db, ledger, env = ledgered_app(tmp_path, _APP)

    def events(job):
        return sorted(event for (event,) in rows(ledger, "SELECT event FROM runs WHERE job_id = ?", (job.id,)))

    with open(tmp_path / "worker.log", "w") as log, reaped([]) as processes:
        def worker(*options):
            processes.append(subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", *options],
                                              cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=log))
            return processes[-1]

        yield new_queue(db), events, worker
    assert "was never awaited" not in (tmp_path / "worker.log").read_text()


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_a_coroutine_returned_by_a_plain_wrapper_is_awaited_as_a_coroutine_task(app, pool):
    queue, events, worker = app
    # A job takes its retries and time-out from the task that enqueued it.
    doubled = queue.task(name="double")(lambda x: None).delay(21)
    broken = queue.task(name="breaks", max_retries=1, retry_delays=[0])(lambda: None).delay()
    napping = queue.task(name="naps", timeout=1, max_retries=1, retry_delays=[0])(lambda: None).delay()
    worker("--pool", pool, "--threads", "2")
    wait_for_status(queue, doubled.id, "complete")
    dead = wait_for_status(queue, broken.id, "dead")
    timed_out = wait_for_status(queue, napping.id, "dead")

    assert queue.result(doubled.id) == (42, "double")
    assert events(doubled) == ["end", "start"]
    # Failed, retried, failed for good: each time with the coroutine's own
    # traceback, from its frame on.
    assert (dead.retry_count, events(broken)) == (1, ["start", "start"])
    errors = [error["error"] for error in queue.get_job_errors(broken.id)]
    assert len(errors) == 2
    for error in errors:
        lines = error.split("\n")
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[1].endswith(f'app.py", line {_RAISED_AT}, in breaks')
        assert lines[-1] == "ValueError: broken in the coroutine"
    # Stopped at its deadline each time, and retried once.
    assert (timed_out.retry_count, timed_out.error) == (1, "job timed out after 1000ms")
    # A prefork child is killed at the deadline; a coroutine is cancelled
    # where it waits, and runs its own clean-up.
    assert events(napping) == (["end", "end", "start", "start"] if pool == "threads" else ["start", "start"])


def test_a_worker_that_leaves_gives_back_the_job_whose_returned_coroutine_waits(app):
    queue, events, worker = app
    napping = queue.task(name="naps")(lambda: None).delay()
    process = worker("--drain-timeout", "1")
    wait_until(lambda: events(napping) == ["start"], "the coroutine to start")
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=DEADLINE_SECONDS) == 0
    # Stopped as its worker left, the job is back in the queue as it was:
    # not an outcome of the job's.
    job = queue.get_job(napping.id)
    assert (job.status, job.retry_count, queue.get_job_errors(napping.id)) == ("pending", 0, [])
