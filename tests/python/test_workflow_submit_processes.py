"""A submitting process killed at any instant of submit(): the store then
holds either no run and no job of that submission or a whole run, and a
worker takes every run it holds to its end, each step's body once."""

import random
import signal
import subprocess
import sys
import time

from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, new_queue, reaped, rows, wait_until, \
    worker_command

STEPS = ("a", "b", "c", "d", "e")

APP = """
import sqlite3

import drovek

queue = drovek.Queue(**{options!r}, workers=4, scheduler_poll_interval_ms=10)


@queue.task("work", max_retries=0)
def work(value):
    with sqlite3.connect({ledger!r}, timeout=60) as ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?)", (drovek.current_job().id, value))
    return value


# a -> b -> c -> e and a -> d -> e: waits of one and of two jobs.
flow = queue.workflow("chain")
flow.step("a", "work", "a")
flow.step("b", "work", "b", after="a")
flow.step("c", "work", "c", after="b")
flow.step("d", "work", "d", after="a")
flow.step("e", "work", "e", after=["c", "d"])
"""

# Says how long a submission takes on its store, then submits without pause
# once told to go: a kill then lands inside a submit() nearly always.
SUBMITTER = """
import sys
import time

sys.path.insert(0, {directory!r})
from submitapp import flow

started = time.monotonic()
for _ in range({warm_up}):
    flow.submit()
print((time.monotonic() - started) / {warm_up}, flush=True)
sys.stdin.readline()
while True:
    flow.submit()
"""
WARM_UP = 3

KILLS = 8
# A submitter is killed within this many of its submissions' time: a few
# runs per kill, on a fast store as on a slow one.
SUBMISSIONS_BEFORE_KILL = 6


def _kill_while_submitting(directory, seed):
    rng = random.Random(seed)
    script = SUBMITTER.format(directory=str(directory), warm_up=WARM_UP)
    for _ in range(KILLS):
        with reaped([]) as started:
            submitter = subprocess.Popen([sys.executable, "-P", "-c", script], cwd=directory, env=child_env(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            started.append(submitter)
            submission_seconds = float(submitter.stdout.readline())
            submitter.stdin.write("go\n")
            submitter.stdin.flush()
            time.sleep(rng.uniform(0, SUBMISSIONS_BEFORE_KILL * submission_seconds))
            submitter.send_signal(signal.SIGKILL)
            assert submitter.wait(DEADLINE_SECONDS) == -signal.SIGKILL


def test_a_submitter_killed_inside_submit_leaves_whole_runs_that_end_and_no_stray_job(store, tmp_path):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, value TEXT NOT NULL", table="runs")
    (tmp_path / "submitapp.py").write_text(APP.format(options=store.options, ledger=ledger))
    seed = random.randrange(2**32)
    _kill_while_submitting(tmp_path, seed)
    queue = new_queue(store)
    assert len(queue.list_workflow_runs(limit=10_000)) >= KILLS * WARM_UP, seed

    with worker_command(tmp_path, "submitapp:queue", "default"):
        def unfinished():
            return [run.id for run in queue.list_workflow_runs(limit=10_000) if run.state != "completed"]
        # A run left half made never ends: its steps without a job never run.
        try:
            wait_until(lambda: not unfinished(), "every run to complete", seconds=20)
        except AssertionError:
            raise AssertionError(f"seed {seed}: runs that never ended: {unfinished()}") from None

    runs = queue.list_workflow_runs(limit=10_000)
    bodies = {}
    for job_id, value in rows(ledger, "SELECT job_id, value FROM runs"):
        bodies.setdefault(job_id, []).append(value)
    jobs_of_steps = set()
    for run in runs:
        nodes = {node.node_name: node for node in queue.get_workflow_run_detail(run.id)[1]}
        assert sorted(nodes) == sorted(STEPS), (seed, run.id)
        for name, node in nodes.items():
            assert node.status == "completed" and node.job_id is not None, (seed, run.id, name)
            # Its own job's body, once.
            assert bodies.get(node.job_id) == [name], (seed, run.id, name)
            jobs_of_steps.add(node.job_id)
    jobs = queue.list_jobs(limit=100_000)
    assert {job.id for job in jobs} == jobs_of_steps, seed
    assert {job.status for job in jobs} == {"complete"}, seed
    assert set(bodies) == jobs_of_steps, seed
