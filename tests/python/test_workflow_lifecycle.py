"""Run-level workflow operations: finishing a run, the state overrides of the
workflow layer and cancelling a run with its sub-workflow runs."""

import pytest

from workflow_records import queue, records  # noqa: F401 - fixtures

FINAL_STATES = ["completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"]


@pytest.mark.parametrize("statuses, result, error", [
    (["completed", "skipped", "cache_hit", "compensated", "compensation_failed"], "completed", None),
    (["completed", "failed"], "failed", "fan-out child failed"),
    (["completed", "running"], None, None),
    (["completed", "waiting_approval"], None, None),
    (["completed", "compensating"], None, None),
])
def test_finalize_finishes_a_run_whose_nodes_are_all_terminal(queue, records, statuses, result, error):
    run = records.add_run()
    for i, status in enumerate(statuses):
        records.add_node(run, f"n{i}", status=status)
    assert queue.finalize_run_if_terminal(run) == result
    stored = records.run(run)
    assert (stored["state"], stored["error"]) == (result or "running", error)
    assert (stored["completed_at"] is not None) == (result is not None)
    # Only the first finalisation finishes the run.
    assert queue.finalize_run_if_terminal(run) is None


def test_finalize_gives_a_failed_run_its_failed_node_error(queue, records):
    run = records.add_run()
    records.add_node(run, "a", status="completed")
    records.add_node(run, "gate")
    queue.fail_workflow_node(run, "gate", "over budget")
    assert queue.finalize_run_if_terminal(run) == "failed"
    assert (records.run(run)["state"], records.run(run)["error"]) == ("failed", "over budget")


@pytest.mark.parametrize("state", FINAL_STATES)
def test_finalize_leaves_a_final_run_alone(queue, records, state):
    run = records.add_run(state=state)
    records.add_node(run, "a", status="completed")
    assert queue.finalize_run_if_terminal(run) is None
    assert (records.run(run)["state"], records.run(run)["completed_at"]) == (state, None)


def test_finalize_of_a_missing_run_is_none(queue, records):
    assert queue.finalize_run_if_terminal("no-such-run") is None
    assert records.run("no-such-run") is None


def test_run_state_overrides(queue, records, store):
    failed = records.add_run(state="failed")
    queue.finalize_run_if_terminal(failed)
    queue.set_workflow_run_completed_with_failures(failed)
    assert (records.run(failed)["state"], records.run(failed)["completed_at"]) == ("completed_with_failures", None)

    run = records.add_run()
    records.add_node(run, "a", status="failed")
    queue.finalize_run_if_terminal(run)
    finished_at = records.run(run)["completed_at"]
    queue.set_workflow_run_compensating(run)
    assert (records.run(run)["state"], records.run(run)["error"], records.run(run)["completed_at"]) == \
        ("compensating", None, finished_at)
    queue.set_workflow_run_compensation_failed(run, 77, error="undo failed")
    assert (records.run(run)["state"], records.run(run)["error"], records.run(run)["completed_at"]) == \
        ("compensation_failed", "undo failed", 77)
    queue.set_workflow_run_compensated(run, 88)
    assert (records.run(run)["state"], records.run(run)["error"], records.run(run)["completed_at"]) == \
        ("compensated", None, 88)


def test_cancel_mid_run_skips_pending_steps_and_a_late_success_keeps_it_cancelled(queue, records):
    run = records.add_run()
    records.add_step(run, "done", status="completed")
    running = records.add_step(run, "busy", status="running")
    waiting = records.add_step(run, "next")
    records.add_node(run, "deferred")
    records.add_node(run, "gate", status="waiting_approval")
    queue.cancel_workflow_run(run)
    stored = records.run(run)
    assert (stored["state"], stored["error"]) == ("cancelled", None)
    assert stored["completed_at"] is not None
    assert {name: records.node(run, name)["status"] for name in ("done", "busy", "next", "deferred", "gate")} == \
        {"done": "completed", "busy": "running", "next": "skipped", "deferred": "skipped",
         "gate": "waiting_approval"}
    assert queue.get_job(waiting).status == "cancelled"
    assert queue.get_job(running).status == "pending"

    queue.resolve_workflow_gate(run, "gate", False)
    assert queue.mark_workflow_node_result(running, True) == (run, "busy", None)
    assert records.node(run, "busy")["status"] == "completed"
    assert records.run(run) == stored
    assert queue.finalize_run_if_terminal(run) is None
    assert records.run(run) == stored


@pytest.mark.parametrize("state", FINAL_STATES)
def test_cancel_leaves_a_final_run_as_it_is(queue, records, state):
    # A step stored in a cancelled run after its cancel (a fan-out's call)
    # is skipped by the next, and its job cancelled.
    run = records.add_run(state=state)
    job = records.add_step(run, "a")
    queue.cancel_workflow_run(run)
    assert (records.run(run)["state"], records.run(run)["completed_at"]) == (state, None)
    again = state == "cancelled"
    assert records.node(run, "a")["status"] == ("skipped" if again else "pending")
    assert queue.get_job(job).status == ("cancelled" if again else "pending")


def test_cancel_reaches_open_sub_workflow_runs_once(queue, records):
    root = records.add_run()
    paused = records.add_run(state="paused", parent=root)
    compensating = records.add_run(state="compensating", parent=paused)
    finished = records.add_run(state="completed", parent=root)
    below_finished = records.add_run(state="running", parent=finished)
    # A child naming its ancestor closes a cycle of parent links.
    looping = records.add_run(state="pending", parent=compensating)
    below_looping = records.add_run(state="pending", parent=looping)
    records.add_step(finished, "kept")
    job = records.add_step(compensating, "pending step")
    if records.store.backend == "redis":
        records.store.redis().sadd(f"drovek:wf:children:{looping}", root)
    else:
        records.store.execute("UPDATE workflow_runs SET parent_run_id = ? WHERE id = ?", (looping, root))

    queue.cancel_workflow_run(root)
    cancelled = [root, paused, compensating, looping, below_looping]
    assert {records.run(run)["state"] for run in cancelled} == {"cancelled"}
    assert len({records.run(run)["completed_at"] for run in cancelled}) == 1
    assert (records.run(finished)["state"], records.run(finished)["completed_at"]) == ("completed", None)
    assert records.run(below_finished)["state"] == "running"
    assert records.node(finished, "kept")["status"] == "pending"
    assert records.node(compensating, "pending step")["status"] == "skipped"
    assert queue.get_job(job).status == "cancelled"


def test_cancel_of_a_missing_run_does_nothing(queue, records, store):
    before = store.snapshot()
    queue.cancel_workflow_run("no-such-run")
    assert store.snapshot() == before
