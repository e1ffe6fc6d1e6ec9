"""What a task in a prefork child reports besides its outcome: its job's
progress and task-log lines travel to the pool as frames, and the worker
stores them. Every test runs real children and counts the runs of each task
body in files the children append to."""

import importlib
import json
import os
import uuid

import pytest

import drovek
from redis_pending import stops_on_redis
from test_worker_support import running_worker, wait_for_status

# The application the children import. In the test's own process it opens
# the test's store; in a child it opens a decoy SQLite store of its own, so
# that whatever reaches the test's store from a child came through the pool.
# Every run of a task body adds a line "<pid>" to a file named after the
# task.
_APP = """
import json, os

import drovek
from drovek.context import current_job

if os.getpid() == int(os.environ["SIDE_TEST_PARENT"]):
    where = json.loads(os.environ["SIDE_TEST_STORE"])
else:
    where = {"db_path": os.environ["SIDE_TEST_DECOY"]}
queue = drovek.Queue(**where, workers=1, scheduler_poll_interval_ms=10, namespace="tenant-a")


def note(name):
    with open(os.path.join(os.environ["SIDE_TEST_RUNS"], name), "a") as runs:
        runs.write(f"{os.getpid()}\\n")


@queue.task(name="report", max_retries=0)
def report(bystander):
    note("report")
    job = current_job()
    queue.update_progress(job.id, 40)
    queue.write_task_log(job.id, job.task_name, "INFO", "halfway", extra='{"rows": 40, "city": "Z\\u00fcrich"}')
    # Another job's progress is no report of this one: it goes to the
    # child's own store.
    queue.update_progress(bystander, 55)
    queue.update_progress(job.id, 70)
    queue.write_task_log(job.id, job.task_name, "WARNING", "almost there")
    return "reported"


@queue.task(name="refused", max_retries=0)
def refused(call, args):
    note("refused")
    getattr(queue, call)(current_job().id, *args)
"""


@pytest.fixture
def app(tmp_path, monkeypatch):
    """Makes the application for a store; returns (its module in this
    process, its app_path, the runs directory, the decoy store's queue)."""

    def make(where):
        name = f"side_app_{uuid.uuid4().hex[:8]}"
        (tmp_path / f"{name}.py").write_text(_APP)
        runs = tmp_path / "runs"
        runs.mkdir()
        decoy = tmp_path / "decoy" / "drovek.db"
        options = where.to_json() if hasattr(where, "to_json") else json.dumps({"db_path": where})
        monkeypatch.setenv("SIDE_TEST_PARENT", str(os.getpid()))
        monkeypatch.setenv("SIDE_TEST_STORE", options)
        monkeypatch.setenv("SIDE_TEST_DECOY", str(decoy))
        monkeypatch.setenv("SIDE_TEST_RUNS", str(runs))
        monkeypatch.chdir(tmp_path)
        monkeypatch.syspath_prepend(str(tmp_path))
        module = importlib.import_module(name)
        return module, f"{name}:queue", runs, drovek.Queue(db_path=str(decoy), namespace="tenant-a")

    yield make


def runs_of(runs, task):
    path = runs / task
    return path.read_text().split() if path.exists() else []


@stops_on_redis("get_task_logs")
def test_a_prefork_tasks_progress_and_task_logs_reach_the_workers_store(store, app):
    module, app_path, runs, decoy = app(store)
    bystander = decoy.enqueue("elsewhere", b"")
    job = module.report.delay(bystander.id)

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        done = wait_for_status(module.queue, job.id, ["complete", "dead"])

    assert (done.status, done.progress, module.queue.result(job.id)) == ("complete", 70, "reported")
    logs = module.queue.get_task_logs(job.id)
    assert [(log["task_name"], log["level"], log["message"], log["extra"]) for log in logs] == [
        ("report", "INFO", "halfway", '{"rows": 40, "city": "Z\u00fcrich"}'),
        ("report", "WARNING", "almost there", None),
    ]
    assert len(runs_of(runs, "report")) == 1
    # The child's own store got the other job's progress and nothing of
    # the running job's.
    assert decoy.get_job(bystander.id).progress == 55
    assert decoy.get_task_logs(job.id) == [] and decoy.get_job(job.id) is None
    assert module.queue.get_job(bystander.id) is None


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_report_the_queue_refuses_fails_its_job_and_the_child_serves_on(store, app):
    module, app_path, runs, decoy = app(store)
    cases = [
        (("update_progress", (101,)), "ValueError: progress must be between 0 and 100"),
        (("update_progress", (-1,)), "ValueError: progress must be between 0 and 100"),
        (("update_progress", (2**31,)), "OverflowError: out of range integral type conversion attempted"),
        (("write_task_log", ("refused", "INFO", "a\0b")), "ValueError: message must not contain a NUL character"),
        (("write_task_log", ("refused", "INFO", "fine", "\0")), "ValueError: extra must not contain a NUL character"),
        (("write_task_log", ("refused", 3, "fine")), "TypeError: expected str, got 'int'"),
    ]
    jobs = [module.refused.delay(*arguments) for arguments, _ in cases]
    after = module.report.delay(decoy.enqueue("elsewhere", b"").id)

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        for job in jobs:
            wait_for_status(module.queue, job.id, "dead")
        wait_for_status(module.queue, after.id, "complete")

    for job, (_, error) in zip(jobs, cases):
        dead = module.queue.get_job(job.id)
        assert error in dead.error, dead.error
        assert (dead.progress, module.queue.get_task_logs(job.id)) == (None, [])
    assert module.queue.get_job(after.id).progress == 70
    # One child ran every body: a refused report is its task's failure,
    # not the child's.
    ran_in = runs_of(runs, "refused") + runs_of(runs, "report")
    assert len(ran_in) == len(cases) + 1 and len(set(ran_in)) == 1
