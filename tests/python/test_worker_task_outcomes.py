"""How a task's run ends in the store, on every route a job can take: a
plain function on a thread and a coroutine on the event loop (the threads
pool), and either in a child process (the prefork pool). Real worker
processes of the worker command; every run of a body is noted in a ledger
of the test's own."""

import os
import signal
import subprocess
import sys

import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue,
                                 reaped, wait_for_status, wait_until)

_APP = """
import json, os, sqlite3
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + """
@queue.task(name="lazy")
def lazy(n):
    note("start")
    return (i * i for i in range(n))

@queue.task(name="lazy_async")
async def lazy_async(n):
    note("start")
    return (i * i for i in range(n))

@queue.task(name="broken", max_retries=0)
def broken(n):
    note("start")
    raise ValueError(f"broken {n}")

@queue.task(name="broken_async", max_retries=0)
async def broken_async(n):
    note("start")
    raise ValueError(f"broken {n}")
"""

UNSTORED = ("the task returned a value of type 'generator', which could not be stored: "
            "TypeError: cannot pickle 'generator' object")


def raised_at(app_path, task):
    """The whole error of a task of the app that raised: its traceback
    begins at the task's own frame."""
    line = _APP.splitlines().index(f"def {task}(n):" if task == "broken" else f"async def {task}(n):") + 3
    return (f'Traceback (most recent call last):\n  File "{app_path}", line {line}, in {task}\n'
            f'    raise ValueError(f"broken {{n}}")\nValueError: broken 1')


@pytest.mark.parametrize("pool", ["threads", "prefork"])
@pytest.mark.parametrize("store", ["sqlite", "redis"], indirect=True)
def test_a_result_that_cannot_be_stored_ends_its_job_at_once_and_errors_start_at_the_task(store, tmp_path, pool):
    app_path = tmp_path / "app.py"
    app_path.write_text(_APP)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    # The enqueueing side's tasks, with the app's settings: the lazy ones
    # keep retries that nothing must spend.
    jobs = {name: queue.task(name=name, max_retries=0 if name.startswith("broken") else 3)(lambda n: None).delay(1)
            for name in ("lazy", "lazy_async", "broken", "broken_async")}
    env = child_env() | {"APP_STORE": store.to_json(), "APP_LEDGER": ledger}
    env["PYTHONPATH"] += os.pathsep + str(tmp_path)
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log, reaped([]) as processes:
        processes.append(worker := subprocess.Popen(
            [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", pool],
            cwd=str(tmp_path), env=env, stdout=log, stderr=log))
        try:
            ended = {name: wait_for_status(queue, job.id, {"dead", "complete"}) for name, job in jobs.items()}
            # Each end is logged just after it is stored.
            wait_until(lambda: all(f"task {name}[{job.id}] failed" in log_path.read_text()
                                   for name, job in jobs.items()), "a log line for each job")
        finally:
            worker.send_signal(signal.SIGTERM)
            worker.wait(DEADLINE_SECONDS)

    # Each task: the attempts its job had, its stored error, and why it
    # ended after its first.
    expected = {"lazy": (4, UNSTORED, "not retried after this error"),
                "lazy_async": (4, UNSTORED, "not retried after this error"),
                "broken": (1, raised_at(app_path, "broken"), "no retries left"),
                "broken_async": (1, raised_at(app_path, "broken_async"), "no retries left")}
    assert {name: (job.status, job.retry_count, job.error) for name, job in ended.items()} == \
        {name: ("dead", 0, error) for name, (_, error, _) in expected.items()}
    assert {name: [entry["error"] for entry in queue.get_job_errors(job.id)] for name, job in jobs.items()} == \
        {name: [error] for name, (_, error, _) in expected.items()}
    assert {name: body_runs(ledger, job.id) for name, job in jobs.items()} == dict.fromkeys(jobs, (1, 0))
    # The log tells each end once, with the same error.
    text = log_path.read_text()
    for name, (attempts, error, why) in expected.items():
        assert text.count(f"task {name}[{jobs[name].id}] failed") == 1, text
        assert f"task {name}[{jobs[name].id}] failed (attempt 1 of {attempts}); {why}, moved to the dead letters: " \
               f"{error}\n" in text, text
