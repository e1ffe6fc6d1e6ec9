"""Coroutine jobs that spawn programs with a `preexec_fn`, run by a real
worker process, beside tasks that other jobs left running on the event
loop. Such a spawn forks a child that runs the `preexec_fn` and
then execs: nothing of the worker's loop may be run, released or finalized
there. A ledger of the test's own records each job body's start and end and
each left-running task's `finally`, with the process it ran in."""

import signal
import subprocess
import sys

from test_worker_support import (DEADLINE_SECONDS, ledgered_app, new_queue, reaped, rows, wait_for_status,
                                 wait_until)

_APP = """
import asyncio, os, sqlite3, subprocess
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=2, scheduler_poll_interval_ms=10)

def note(job_id, event):
    ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?)", (job_id, f"{event} {os.getpid()}"))
    ledger.close()

# Held by the loop alone, through its wake-up: a ready callback one step,
# a timer the next. It ends once the test releases it, or with its loop.
async def left_running(job_id):
    try:
        while not os.path.exists("release"):
            await asyncio.sleep(0)
            await asyncio.sleep(0.001)
    finally:
        note(job_id, "finally")

def leave_running():
    job_id = drovek.current_job().id
    note(job_id, "start")
    asyncio.get_running_loop().create_task(left_running(job_id))
    return job_id

@queue.task(name="starts")
async def starts():
    note(leave_running(), "end")

@queue.task(name="spawns")
async def spawns(how, count):
    job_id = leave_running()
    for _ in range(count):
        if how == "asyncio":
            process = await asyncio.create_subprocess_exec("true", preexec_fn=lambda: None)
            status = await process.wait()
        else:
            status = subprocess.run(["true"], preexec_fn=lambda: None).returncode
            await asyncio.sleep(0.001)
        if status != 0:
            raise RuntimeError(f"the spawned program ended with {status}")
    note(job_id, "end")
"""

_SPAWNS = 5


def test_a_program_spawned_with_preexec_fn_runs_nothing_of_the_worker(tmp_path):
    db, ledger, env = ledgered_app(tmp_path, _APP)
    queue = new_queue(db)
    with reaped([]) as processes, open(tmp_path / "worker.log", "w") as log:
        worker = subprocess.Popen(
            [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", "threads", "--threads", "2"],
            cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=log)
        processes.append(worker)
        starting = queue.task(name="starts")(lambda: None)
        spawning = queue.task(name="spawns")(lambda how, count: None)
        # Each spawn comes while tasks of other jobs, and of its own, wait on
        # the loop.
        jobs = []
        for how in ["asyncio", "subprocess"] * 2:
            jobs += [starting.delay().id, spawning.delay(how, _SPAWNS).id]
        for job_id in jobs:
            wait_for_status(queue, job_id, "complete")
        (tmp_path / "release").touch()
        wait_until(lambda: {job_id for job_id, event in rows(ledger, "SELECT job_id, event FROM runs")
                            if event.startswith("finally ")} >= set(jobs), "every left-running task to end")
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=DEADLINE_SECONDS) == 0

    events = {}
    for job_id, event in rows(ledger, "SELECT job_id, event FROM runs"):
        what, pid = event.split()
        events.setdefault(job_id, []).append((what, int(pid)))
    elsewhere = sorted(what for noted in events.values() for what, pid in noted if pid != worker.pid)
    assert elsewhere == [], f"{len(elsewhere)} runs in spawned processes"
    assert {job_id: sorted(what for what, _ in noted) for job_id, noted in events.items()} == {
        job_id: ["end", "finally", "start"] for job_id in jobs}
    text = (tmp_path / "worker.log").read_text()
    assert [line for line in text.splitlines() if "Task was destroyed" in line or "never awaited" in line] == []
