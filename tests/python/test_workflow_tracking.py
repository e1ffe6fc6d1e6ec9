"""Runs finished from the store alone: a step done by a worker in another
process before anyone tracked it, and a run whose worker was killed mid-run."""

import pytest

from test_worker_support import DEADLINE_SECONDS, new_queue, running_worker, wait_for_status, wait_until, worker_command

APP = """
import drovek

queue = drovek.Queue(**{options!r}, workers=2, scheduler_poll_interval_ms=10)


@queue.task("step")
def step(name):
    return name


@queue.task("late_step", queue="late")
def late_step(name):
    return name
"""


@pytest.fixture
def app(store, tmp_path):
    """The test's queue and the same tasks in a module that a worker command imports."""
    (tmp_path / "flowapp.py").write_text(APP.format(options=store.options))
    queue = new_queue(store)
    queue.task("step")(lambda name: name)
    queue.task("late_step", queue="late")(lambda name: name)
    return queue


def worker_process(directory, queues="default"):
    return worker_command(directory, "flowapp:queue", queues)


def test_a_one_step_run_finished_by_a_busy_worker_elsewhere_completes(app, tmp_path):
    with worker_process(tmp_path):
        wait_until(lambda: app.list_workers(), "the worker to register")
        flow = app.workflow("single")
        flow.step("only", "step", "only")
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    [(name, status, digest)] = app._inner.get_base_run_node_data(handle.run_id)
    assert (name, status) == ("only", "completed") and digest is not None


def test_a_run_whose_worker_was_killed_is_finished_by_the_next_tracker(app, tmp_path):
    flow = app.workflow("chain")
    flow.step("a", "step", "a")
    flow.step("b", "step", "b", after="a")
    flow.step("c", "late_step", "c", after="b")
    handle = flow.submit()
    jobs = {name: node["job_id"] for name, node in app.get_workflow_run_status(handle.run_id).node_statuses().items()}

    # The first worker serves only a and b, and dies without a word once b is done.
    with worker_process(tmp_path) as process:
        wait_for_status(app, jobs["b"], "complete")
        process.kill()
        process.wait(DEADLINE_SECONDS)
    status = app.get_workflow_run_status(handle.run_id)
    assert status.state == "running" and status.node_statuses()["c"]["status"] == "pending"

    with running_worker(app, queues=["default", "late"]):
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    nodes = app.get_workflow_run_status(handle.run_id).node_statuses()
    assert {name: node["status"] for name, node in nodes.items()} == dict.fromkeys("abc", "completed")
