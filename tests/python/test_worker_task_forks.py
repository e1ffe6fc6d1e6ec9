"""A task that forks, run by real worker processes on either pool: the child
is the task's alone. It ends as a forked Python program ends once the
task's code returns there, never takes or reports a job, and leaves the
worker's stop alone. A ledger of the test's own counts every run of a task
body, the status each forking task read off its child, and the atexit hooks
that ran in a process other than the one that imported the app."""

import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, alive, ledgered_app, new_ledger, new_queue,
                                 processes_in, reaped, rows, wait_for_status, wait_until)

_APP = """
import asyncio, atexit, os, sqlite3, sys, time
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + """
_IMPORTED_BY = os.getpid()

@atexit.register
def _exiting():
    if os.getpid() != _IMPORTED_BY:
        ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
        with ledger:
            ledger.execute("INSERT INTO runs VALUES ('atexit', ?)", (str(os.getpid()),))

@queue.task(name="count")
def count(n):
    note("start")
    return n

def child_code(how):
    if how == "exit0":
        sys.exit(0)
    if how == "exit3":
        sys.exit(3)
    if how == "raise":
        raise RuntimeError("raised in the forked child")
    if how == "linger":
        time.sleep(600)
    return "the child's value"

def forked(how):
    pid = os.fork()
    if pid:
        with open(f"{how}.pid.tmp", "w") as file:
            file.write(str(pid))
        os.rename(f"{how}.pid.tmp", f"{how}.pid")
    return pid

def noted(how, status):
    note(f"child {how} {os.waitstatus_to_exitcode(status)}")
    return "the parent's value"

# The parent waits for each child but the lingering one, which it leaves
# running as its job ends.
@queue.task(name="forks")
def forks(how):
    note("start")
    pid = forked(how)
    if pid == 0:
        return child_code(how)
    if how != "linger":
        return noted(how, os.waitpid(pid, 0)[1])

@queue.task(name="forks_async")
async def forks_async(how):
    note("start")
    never_done = asyncio.get_running_loop().create_future()
    pid = forked(how)
    if pid == 0:
        # Resumes at once in the child; a wait on the loop does not.
        await asyncio.sleep(0)
        if how == "awaits":
            await never_done
        return child_code(how)
    while how != "linger":
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return noted(how, status)
        await asyncio.sleep(0.02)
"""

# How each child ends, and the status its parent task reads; the one of
# "linger" sleeps until the test ends it.
_ENDINGS = {"exit0": 0, "return": 0, "raise": 1, "exit3": 3}
_DRAIN_SECONDS = 20


@pytest.fixture
def app(tmp_path):
    db, ledger, env = ledgered_app(tmp_path, _APP)
    processes = []
    with reaped(processes):
        try:
            yield tmp_path, new_queue(db), ledger, env, processes
        finally:
            # A child that never ended (the fault this guards against) must
            # not outlive the test, nor one that it forked meanwhile.
            end = time.monotonic() + DEADLINE_SECONDS
            while (strays := set(processes_in(tmp_path)) - {process.pid for process in processes}) and \
                    time.monotonic() < end:
                for pid in strays:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                time.sleep(0.05)


@pytest.mark.parametrize("pool", ["threads", "prefork"])
@pytest.mark.parametrize("task", ["forks", "forks_async"])
def test_a_process_forked_inside_a_task_ends_as_its_code_does_and_is_never_a_worker(app, pool, task):
    directory, queue, ledger, env, processes = app
    endings = dict(_ENDINGS, awaits=1) if task == "forks_async" else _ENDINGS
    with open(directory / "worker.log", "w") as log:
        worker = subprocess.Popen(
            [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", pool, "--threads", "2",
             "--drain-timeout", str(_DRAIN_SECONDS)],
            cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=log)
    processes.append(worker)
    forking = queue.task(name=task)(lambda how: None)
    counting = queue.task(name="count")(lambda n: None)
    # Jobs wait in the pool behind each forking task.
    jobs, forking_jobs = [], {}
    for how in ["linger", *endings]:
        forking_jobs[how] = forking.delay(how).id
        jobs += [counting.delay(n).id for n in range(6)]

    for job_id in [*jobs, *forking_jobs.values()]:
        wait_for_status(queue, job_id, "complete")
    lingering = int((directory / "linger.pid").read_text())
    assert alive(lingering)

    events = rows(ledger, "SELECT job_id, event FROM runs")
    assert sorted(job_id for job_id, event in events if event == "start") == sorted(
        [*jobs, *forking_jobs.values()])
    assert sorted(event for _, event in events if event.startswith("child ")) == sorted(
        f"child {how} {code}" for how, code in endings.items())
    assert [pid for job_id, pid in events if job_id == "atexit"] == []
    text = (directory / "worker.log").read_text()
    assert text.count("RuntimeError: raised in the forked child") == 1
    # Each child that raised printed its traceback, and nothing else did.
    assert text.count("Traceback (most recent call last)") == list(endings.values()).count(1)
    if task == "forks_async":
        assert "cannot await on the worker's event loop" in text

    started = time.monotonic()
    worker.send_signal(signal.SIGTERM)
    worker.wait(timeout=DEADLINE_SECONDS)
    assert time.monotonic() - started < _DRAIN_SECONDS / 2
    assert worker.returncode == 0
    os.kill(lingering, signal.SIGTERM)
    wait_until(lambda: not alive(lingering), "the lingering child to end on SIGTERM")


# Coroutine jobs side by side on one event loop, some forking inside a
# sub-task of theirs (a task they create, a gather), which the loop drives:
# every step of every job is noted with the process it ran in.
_SIDE_BY_SIDE_APP = """
import asyncio, gc, os, sqlite3, sys
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=2, scheduler_poll_interval_ms=10)

def step(event, job_id=None):
    ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
    with ledger:
        ledger.execute("INSERT INTO steps VALUES (?, ?, ?)", (job_id or drovek.current_job().id, os.getpid(), event))
    ledger.close()

# Held by the loop alone, through its wake-up: a ready callback one step, a
# timer the next.
async def left_running(job_id, count):
    try:
        for n in range(count):
            await asyncio.sleep(0)
            await asyncio.sleep(0.001)
    finally:
        step("finally", job_id)

@queue.task(name="steps")
async def steps(count):
    step("start")
    asyncio.get_running_loop().create_task(left_running(drovek.current_job().id, count))
    for n in range(count):
        await asyncio.sleep(0)
        step(f"step {n}")
    step("end")

async def sibling():
    for n in range(3):
        await asyncio.sleep(0)
        step(f"sibling {n}")

# Garbage that the worker has yet to collect as its job forks: a cycle. A
# collection may come in the midst of a step's write to the ledger: its
# finalizer notes the process it ran in where no lock is held.
class Finalized:
    def __init__(self, job_id):
        self.job_id, self.cycle = job_id, self

    def __del__(self):
        with open("finalized", "a") as file:
            file.write(f"{self.job_id} {os.getpid()}\\n")

async def forking(how, never_done):
    Finalized(drovek.current_job().id)
    pid = os.fork()
    if pid == 0:
        # What the parent left for its next collection is not the child's.
        gc.collect()
        step("child")
        # A bare yield resumes in the child; a wait on the loop does not.
        await asyncio.sleep(0)
        step("child resumed")
        if how == "exit3":
            sys.exit(3)
        if how == "raise":
            raise RuntimeError("raised in the forked child")
        if how == "sleeps":
            await asyncio.sleep(1)
        if how == "stuck":
            await never_done
        return "the child's value"
    while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
        await asyncio.sleep(0.01)
    gc.collect()
    step(f"child {pid} {how} {os.waitstatus_to_exitcode(ended[1])}")
    return "the parent's value"

@queue.task(name="in_task")
async def in_task(how):
    step("start")
    never_done = asyncio.get_running_loop().create_future()
    value = await asyncio.create_task(forking(how, never_done))
    step("end")
    return value

@queue.task(name="in_gather")
async def in_gather(how):
    step("start")
    never_done = asyncio.get_running_loop().create_future()
    value, _ = await asyncio.gather(forking(how, never_done), sibling())
    step("end")
    return value
"""

# The status each child's own code ends with: a wait on the worker's loop
# raises, and one that nothing in the child can end fails it too.
_SUB_TASK_ENDINGS = {"return": 0, "exit3": 3, "raise": 1, "sleeps": 1, "stuck": 1}


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_a_process_forked_inside_a_sub_task_runs_only_its_own_jobs_code(app, pool):
    directory, queue, ledger, env, processes = app
    (directory / "side.py").write_text(_SIDE_BY_SIDE_APP)
    new_ledger(ledger, "job_id TEXT NOT NULL, pid INTEGER NOT NULL, event TEXT NOT NULL", table="steps")
    with open(directory / "worker.log", "w") as log:
        worker = subprocess.Popen(
            [sys.executable, "-P", "-m", "drovek", "worker", "side:queue", "--pool", pool, "--threads", "2"],
            cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=log)
    processes.append(worker)
    stepping = queue.task(name="steps")(lambda count: None)
    forking = {task: queue.task(name=task)(lambda how: None) for task in ["in_task", "in_gather"]}
    # The forks come while other jobs' coroutines are due on the loop.
    jobs = [stepping.delay(100).id for _ in range(6)]
    forks = {forking[task].delay(how).id: how for how in _SUB_TASK_ENDINGS for task in forking}
    jobs += [stepping.delay(100).id for _ in range(4)]
    for job_id in [*jobs, *forks]:
        wait_for_status(queue, job_id, "complete")
    wait_until(lambda: {job_id for job_id, in rows(ledger, "SELECT job_id FROM steps WHERE event = 'finally'")} >=
               set(jobs), "every task left running to end")

    steps = rows(ledger, "SELECT job_id, pid, event FROM steps")
    children = {}
    for job_id, _, event in steps:
        if event.startswith("child ") and event != "child resumed":
            _, pid, how, status = event.split()
            children[int(pid)] = (job_id, how, int(status))
    assert sorted((job_id, how) for job_id, how, _ in children.values()) == sorted(forks.items())
    # Each child ran its own job's code, and no other job's: a task another
    # job left running ends once, where the worker runs it, and garbage the
    # worker had yet to collect at a fork is finalized once, by the worker.
    assert sorted((job_id, pid) for job_id, pid, _ in steps if pid in children and children[pid][0] != job_id) == []
    assert sorted(job_id for job_id, _, event in steps if event == "finally") == sorted(jobs)
    finalized = [line.split() for line in (directory / "finalized").read_text().splitlines()]
    assert sorted((job_id, int(pid) in children) for job_id, pid in finalized) == sorted(
        (job_id, False) for job_id in forks)
    assert sorted(how for job_id, how, status in children.values() if status != _SUB_TASK_ENDINGS[how]) == []
    # Every job ran once where the worker runs it, to its end.
    started = [job_id for job_id, pid, event in steps if event == "start"]
    assert sorted(started) == sorted([*jobs, *forks])
    assert not any(pid in children for job_id, pid, event in steps if event == "start")
    assert sorted(job_id for job_id, pid, event in steps if event == "end" and pid not in children) == sorted(
        [*jobs, *forks])
    assert [pid for pid in children if alive(pid)] == []
    if pool == "threads":
        assert processes_in(directory) == [worker.pid]
    text = (directory / "worker.log").read_text()
    assert "cannot await on the worker's event loop" in text
    assert [line for line in text.splitlines() if "Task was destroyed" in line or "never awaited" in line] == []
