"""A submitted run driven to its end by the calls the workflow layer makes as
its jobs finish (no worker runs them): results, a fan-out, a deferred fan-in
and a cancellation."""

import pytest

from drovek import _drovek


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def submit(queue, steps, deferred=()):
    builder = _drovek.PyWorkflowBuilder()
    for name, after in steps:
        builder.add_step(name, after=after, task_name=f"t.{name}")
    dag_bytes, step_metadata = builder.serialize()
    payloads = {name: b"" for name, _ in steps if name not in deferred}
    return queue.submit_workflow("flow", 1, dag_bytes, step_metadata, payloads,
                                 deferred_node_names=list(deferred)).run_id


def statuses(queue, run_id):
    return {name: node["status"] for name, node in queue.get_workflow_run_status(run_id).node_statuses().items()}


def test_a_fan_out_and_its_fan_in_finish_the_run(queue):
    run = submit(queue, [("extract", []), ("fan", ["extract"]), ("join", ["fan"])], deferred=("fan", "join"))
    extract = queue.get_workflow_run_status(run).node_statuses()["extract"]["job_id"]
    assert queue.mark_workflow_node_result(extract, True, result_hash="x") == (run, "extract", None)

    children = queue.expand_fan_out(run, "fan", ["fan[0]", "fan[1]"], [b"0", b"1"], "t.child", "default", 0, 0, 0)
    for name, job in zip(["fan[0]", "fan[1]"], children):
        assert queue.mark_workflow_node_result(job, True) == (run, name, None)
    assert queue.check_fan_out_completion(run, "fan") == (True, children)
    assert statuses(queue, run)["fan"] == "completed"

    join = queue.create_deferred_job(run, "join", b"collected", "t.join", "default", 0, 0, 0)
    assert queue.mark_workflow_node_result(join, True) == (run, "join", "completed")
    status = queue.get_workflow_run_status(run)
    assert (status.state, status.error) == ("completed", None)
    assert set(statuses(queue, run).values()) == {"completed"}


def test_cancelling_a_submitted_run_cancels_the_jobs_not_started(queue):
    run = submit(queue, [("extract", []), ("left", ["extract"]), ("right", ["extract"])])
    jobs = {name: node["job_id"] for name, node in queue.get_workflow_run_status(run).node_statuses().items()}
    queue.mark_workflow_node_result(jobs["extract"], True)
    queue.cancel_workflow_run(run)
    assert queue.get_workflow_run_status(run).state == "cancelled"
    assert statuses(queue, run) == {"extract": "completed", "left": "skipped", "right": "skipped"}
    assert {queue.get_job(jobs[name]).status for name in ("left", "right")} == {"cancelled"}
