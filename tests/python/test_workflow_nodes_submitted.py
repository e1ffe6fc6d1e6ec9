"""A submitted run driven to its end by the calls the workflow layer makes as
its jobs finish (no worker runs them): results, a fan-out, a deferred fan-in
and a cancellation."""

import pytest

from drovek import _drovek
from workflow_records import queue  # noqa: F401 - a fixture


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


def test_successes_reported_together_land_as_one_by_one(queue):
    run = submit(queue, [("a", []), ("b", []), ("c", [])])
    other = submit(queue, [("a", []), ("b", []), ("c", [])])
    jobs = {name: node["job_id"] for name, node in queue.get_workflow_run_status(run).node_statuses().items()}
    foreign = queue.get_workflow_run_status(other).node_statuses()["a"]["job_id"]
    with pytest.raises(ValueError, match="^node_names, job_ids and result_hashes must have the same length$"):
        queue._mark_workflow_node_successes(run, ["a"], [], [None])

    # Another run's job is no success of this run's node, and a run goes on
    # while a node is open.
    assert queue._mark_workflow_node_successes(run, ["a", "b"], [foreign, jobs["b"]], ["x", None]) is None
    assert statuses(queue, run) == {"a": "pending", "b": "completed", "c": "pending"}
    assert queue.mark_workflow_node_result(jobs["c"], False, error="c broke", skip_cascade=True) == (run, "c", None)

    # The last success finishes the run, failed by the node that failed, with the error given.
    assert queue._mark_workflow_node_successes(run, ["a"], [jobs["a"]], ["h"], error="c broke") == "failed"
    assert queue._mark_workflow_node_successes(run, ["a"], [jobs["a"]], ["h"]) is None
    status = queue.get_workflow_run_status(run)
    assert (status.state, status.error) == ("failed", "c broke")
    assert [digest for name, _status, digest in queue.get_base_run_node_data(run) if name == "a"] == ["h"]
