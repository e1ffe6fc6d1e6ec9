"""What names a task: its module and name, by which another process finds
it and by which registering it again is told apart from registering
another function under its name."""

import importlib
import json
import logging
import multiprocessing
import os
import pickle
import sqlite3
import subprocess
import sys

import pytest

from test_worker_support import (DEADLINE_SECONDS, child_env, rows, running_worker, wait_for_status,
                                 worker_command)

# The application: its queue on the store of APP_STORE; "record" notes each
# run of its body, with the process it ran in and its job (none for a plain
# call), in the ledger of APP_LEDGER.
_APP = """
import json, os, sqlite3
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)


@queue.task
def record(tag):
    job = drovek.current_job()
    ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?, ?)", (tag, os.getpid(), job and job.id))
    ledger.close()
    return os.getpid()
"""

# The spawned process's side, which imports nothing of the application: the
# task it is given brings its module in as it is unpickled.
_RECEIVER = """
import os


def use(task, answers):
    answers.put((os.getpid(), task("called"), task.delay("delayed").id))
"""


@pytest.fixture
def app(tmp_path, monkeypatch, store):
    (tmp_path / "app.py").write_text(_APP)
    (tmp_path / "receiver.py").write_text(_RECEIVER)
    ledger = tmp_path / "ledger.db"
    with sqlite3.connect(ledger) as connection:
        connection.execute("CREATE TABLE runs (tag TEXT NOT NULL, pid INTEGER NOT NULL, job_id TEXT)")
    monkeypatch.setenv("APP_STORE", json.dumps(store.options))
    monkeypatch.setenv("APP_LEDGER", str(ledger))
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("app", "receiver"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import app

    return app


def test_a_task_sent_to_a_spawned_process_runs_there_and_its_job_runs_once(app, tmp_path):
    import receiver

    assert pickle.loads(pickle.dumps(app.record)) is app.record
    context = multiprocessing.get_context("spawn")
    answers = context.Queue()
    child = context.Process(target=receiver.use, args=(app.record, answers))
    child.start()
    pid, returned, job_id = answers.get(timeout=2 * DEADLINE_SECONDS)
    child.join(DEADLINE_SECONDS)
    assert child.exitcode == 0 and pid == child.pid != os.getpid() and returned == pid

    with worker_command(str(tmp_path), "app:queue", "default") as worker:
        job = wait_for_status(app.queue, job_id, ("complete", "dead"))
    assert job.status == "complete" and app.queue.result(job_id) == worker.pid
    ledger = str(tmp_path / "ledger.db")
    assert rows(ledger, "SELECT tag, pid, job_id FROM runs ORDER BY tag") == [
        ("called", pid, None), ("delayed", worker.pid, job_id)]


# Version 1 and 2 of a task module: the same functions, the second
# declaring "work" without its retry filter.
_TASKS = """
from app import queue


@queue.task{settings}
def work():
    return "{version}"
"""


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_task_registered_again_warns_only_for_another_function(app, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="drovek")
    (tmp_path / "tasks.py").write_text(_TASKS.format(settings="(retry_on=[ValueError])", version="first"))
    sys.modules.pop("tasks", None)
    import tasks

    assert app.queue._task_retry_filters == {"tasks.work": {"retry_on": [ValueError]}}
    (tmp_path / "tasks.py").write_text(_TASKS.format(settings="", version="second"))
    importlib.invalidate_caches()
    try:
        importlib.reload(tasks)
        assert caplog.records == []
        assert app.queue._tasks["tasks.work"] is tasks.work and tasks.work() == "second"
        assert app.queue._task_retry_filters == {}

        def work():
            return "another"

        app.queue.task(name="tasks.work")(work)
    finally:
        del sys.modules["tasks"]
    assert [(record.levelname, record.name, record.getMessage()) for record in caplog.records] == [
        ("WARNING", "drovek",
         "task 'tasks.work' of tasks.work is registered again, for test_task_identity."
         "test_a_task_registered_again_warns_only_for_another_function.<locals>.work, which now runs every job "
         "of 'tasks.work'")]

    # The last registered runs the name's jobs.
    job = tasks.work.delay()
    with running_worker(app.queue):
        wait_for_status(app.queue, job.id, "complete")
    assert app.queue.result(job.id) == "another"


# A script that declares its task and runs its worker on a thread, and hands
# the task to a spawn and a forkserver child, each of which enqueues it. It
# prints, by start method, the enqueued job's name, how it ended and its
# result or error.
_SCRIPT = """
import concurrent.futures, json, multiprocessing, os, threading, time, uuid
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)


@queue.task
def hello(who):
    return f"hello from {who}"


def enqueue(task, who):
    return task.delay(who).id


if __name__ == "__main__":
    worker_id = str(uuid.uuid4())
    worker = threading.Thread(target=queue.run_worker, kwargs={"worker_id": worker_id})
    worker.start()
    while worker_id not in [row["worker_id"] for row in queue.list_workers()]:
        time.sleep(0.05)
    outcomes = {}
    for method in ("spawn", "forkserver"):
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context(method)) as pool:
            job_id = pool.submit(enqueue, hello, method).result()
        end = time.monotonic() + float(os.environ["APP_WAIT_SECONDS"])
        while (job := queue.get_job(job_id)).status not in ("complete", "dead") and time.monotonic() < end:
            time.sleep(0.05)
        outcome = queue.result(job_id) if job.status == "complete" else job.error
        outcomes[method] = [job.task_name, job.status, outcome]
    queue.request_shutdown()
    worker.join()
    print(json.dumps(outcomes))
"""


def test_a_task_of_the_script_keeps_its_name_in_spawned_children(tmp_path, store):
    # Such a child imports the script as __mp_main__; the task it unpickles
    # is the one declared there, and its jobs must name the task as the
    # script's worker knows it.
    script = tmp_path / "script.py"
    script.write_text(_SCRIPT)
    env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_WAIT_SECONDS": str(DEADLINE_SECONDS)}
    finished = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=4 * DEADLINE_SECONDS)
    assert finished.returncode == 0, finished.stderr
    assert json.loads(finished.stdout) == {
        method: ["__main__.hello", "complete", f"hello from {method}"] for method in ("spawn", "forkserver")}
