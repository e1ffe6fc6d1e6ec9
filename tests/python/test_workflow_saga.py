"""Gates and compensation run by a real worker: a gate holds the steps after
it until it is approved or rejected through the run's handle, and a failed
run undoes its completed steps, the last one first."""

import threading

import pytest

from test_worker_support import DEADLINE_SECONDS, new_queue, running_worker, wait_until


@pytest.fixture
def booked(store):
    """A queue whose tasks record what they did, in order."""
    queue = new_queue(store)
    done = []
    lock = threading.Lock()

    def record(entry):
        with lock:
            done.append(entry)

    @queue.task("book")
    def book(what):
        record(("book", what))
        return f"{what}-42"

    @queue.task("cancel", max_retries=0)
    def cancel(booking):
        record(("cancel", booking))
        if booking.startswith("stuck"):
            raise RuntimeError(f"{booking} cannot be cancelled")

    @queue.task("charge", max_retries=0)
    def charge(amount):
        record(("charge", amount))
        raise RuntimeError("card declined")

    queue.done = done
    return queue


def statuses(queue, handle):
    return {name: node["status"] for name, node in queue.get_workflow_run_status(handle.run_id).node_statuses().items()}


@pytest.mark.parametrize("approved", [True, False], ids=["approved", "rejected"])
def test_a_gate_holds_the_steps_after_it_until_it_is_resolved(booked, approved):
    flow = (booked.workflow("trip").step("hotel", "book", "hotel").gate("manager", after="hotel")
            .step("flight", "book", "flight", after="manager"))
    with running_worker(booked, threads=2):
        handle = flow.submit()
        with pytest.raises(ValueError, match="^gate 'flight' of workflow run .* is not waiting for approval: it is "):
            handle.approve("flight")
        wait_until(lambda: statuses(booked, handle)["manager"] == "waiting_approval", "the gate to wait")
        assert booked.done == [("book", "hotel")] and handle.status() == "running"
        if approved:
            handle.approve("manager")
        else:
            handle.reject("manager", "over budget")
        final = handle.wait(timeout=DEADLINE_SECONDS)
    nodes = booked.get_workflow_run_status(handle.run_id).node_statuses()
    if approved:
        assert final == "completed" and booked.done == [("book", "hotel"), ("book", "flight")]
        assert {name: node["status"] for name, node in nodes.items()} == dict.fromkeys(
            ("hotel", "manager", "flight"), "completed")
    else:
        assert final == "failed" and booked.done == [("book", "hotel")]
        assert (nodes["manager"]["status"], nodes["manager"]["error"]) == ("failed", "over budget")
        assert nodes["flight"]["status"] == "skipped"
    with pytest.raises(ValueError, match="is not waiting for approval: it is (completed|failed)$"):
        handle.approve("manager")


@pytest.mark.parametrize("stuck, final, undone", [
    ("", "compensated", {"hotel": "compensated", "flight": "compensated"}),
    ("stuck", "compensation_failed", {"hotel": "compensated", "flight": "compensation_failed"}),
], ids=["undone", "an undo fails"])
def test_a_failed_run_undoes_its_completed_steps_last_first(booked, stuck, final, undone):
    flow = (booked.workflow("trip").step("hotel", "book", "hotel", compensate="cancel")
            .step("flight", "book", f"{stuck}flight", after="hotel", compensate="cancel")
            .step("pay", "charge", 100, after="flight"))
    with running_worker(booked, threads=2):
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == final
    assert booked.done == [("book", "hotel"), ("book", f"{stuck}flight"), ("charge", 100),
                           ("cancel", f"{stuck}flight-42"), ("cancel", "hotel-42")]
    run, nodes = booked.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert {name: nodes[name].status for name in undone} == undone
    assert nodes["pay"].status == "failed"
    assert all(nodes[name].compensation_job_id is not None for name in undone)
    if stuck:
        # The undo's error is its job's: the traceback, ending with the exception.
        failure = "RuntimeError: stuckflight-42 cannot be cancelled"
        assert nodes["flight"].compensation_error.rstrip().endswith(failure)
        assert run.error == f"compensation failed: 'flight': {nodes['flight'].compensation_error}"
    else:
        assert run.error is None and run.completed_at is not None
