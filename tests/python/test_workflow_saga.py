"""Gates and compensation run by a real worker: a gate holds the steps after
it until it is approved or rejected through the run's handle, and a failed
run undoes its completed steps, the last one first."""

import sqlite3
import threading

import pytest

from drovek.workflow import read_plan
from drovek.workflow_deferred import DeferredSteps
from test_worker_support import (DEADLINE_SECONDS, new_ledger, new_queue, rows, running_worker, wait_until,
                                 worker_command)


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


def gated_trip(queue):
    """A hotel, then a manager's approval, then a flight."""
    return (queue.workflow("trip").step("hotel", "book", "hotel").gate("manager", after="hotel")
            .step("flight", "book", "flight", after="manager"))


def statuses(queue, handle):
    return {name: node["status"] for name, node in queue.get_workflow_run_status(handle.run_id).node_statuses().items()}


@pytest.mark.parametrize("approved", [True, False], ids=["approved", "rejected"])
def test_a_gate_holds_the_steps_after_it_until_it_is_resolved(booked, approved):
    flow = gated_trip(booked)
    with running_worker(booked, workers=2):
        handle = flow.submit()
        with pytest.raises(ValueError, match="^step 'flight' of workflow run .* is no gate"):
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
        assert booked.get_workflow_run_status(handle.run_id).error == "over budget"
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
    plain = booked.workflow("plain").step("pay", "charge", 7)
    with running_worker(booked, workers=2):
        handle = flow.submit()
        without_undo = plain.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == final
        assert without_undo.wait(timeout=DEADLINE_SECONDS) == "failed"
        # Once undone, or with nothing to undo, a failed run leaves the runs
        # the trackers watch, so their looks never read it again.
        wait_until(lambda: booked._inner._list_watched_workflow_runs() == ([], None), "the runs to leave the watch")
    booked.done.remove(("charge", 7))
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


RESTARTED_APP = """
import os
import sqlite3

import drovek
import drovek.workflow_compensation
import drovek.workflow_deferred

queue = drovek.Queue(**{options!r}, workers=2, scheduler_poll_interval_ms=10)
# A run lock held by this worker when it dies lapses soon.
drovek.workflow_deferred.LOCK_TTL_MS = 1000


def record(task, value):
    with sqlite3.connect({ledger!r}) as ledger:
        ledger.execute("INSERT INTO ledger VALUES (?, ?)", (task, value))


@queue.task("book")
def book(what):
    record("book", what)
    return f"{{what}}-42"


@queue.task("cancel", queue="undo")
def cancel(booking):
    record("cancel", booking)


@queue.task("charge", max_retries=0)
def charge(amount):
    record("charge", str(amount))
    raise RuntimeError("card declined")


{dies}
"""

# Where the worker process dies: as it moves the run it has just failed to
# its compensation, or between enqueuing an undo and recording it on its step.
DEATHS = {
    "before compensating": ("drovek.workflow_compensation.Compensation.start = lambda self, run_id: "
                            "os._exit(1) if queue.get_workflow_run_status(run_id).state == 'failed' else False",
                            "failed"),
    "after enqueuing an undo": ("drovek.workflow_compensation._now_ms = lambda: os._exit(1)", "compensating"),
}


@pytest.mark.parametrize("death", DEATHS, ids=list(DEATHS))
def test_a_run_whose_tracker_died_mid_saga_is_undone_once_by_the_next(store, tmp_path, death):
    dies, state_left = DEATHS[death]
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, columns="task TEXT NOT NULL, arg TEXT NOT NULL")
    (tmp_path / "sagaapp.py").write_text(RESTARTED_APP.format(options=store.options, ledger=ledger, dies=dies))
    queue = new_queue(store)

    def record(task, value):
        with sqlite3.connect(ledger) as connection:
            connection.execute("INSERT INTO ledger VALUES (?, ?)", (task, value))

    queue.task("book")(lambda what: record("book", what))
    queue.task("cancel", queue="undo")(lambda booking: record("cancel", booking))
    queue.task("charge", max_retries=0)(lambda amount: record("charge", str(amount)))

    flow = (queue.workflow("trip").step("hotel", "book", "hotel", compensate="cancel")
            .step("flight", "book", "flight", after="hotel", compensate="cancel")
            .step("pay", "charge", 100, after="flight"))
    handle = flow.submit()
    with worker_command(tmp_path, "sagaapp:queue", "default") as process:
        assert process.wait(DEADLINE_SECONDS) == 1
    assert handle.status() == state_left
    with running_worker(queue, queues=["default", "undo"]):
        assert handle.wait(timeout=DEADLINE_SECONDS) == "compensated"

    assert rows(ledger, "SELECT task, arg FROM ledger ORDER BY rowid") == [
        ("book", "hotel"), ("book", "flight"), ("charge", "100"), ("cancel", "flight-42"), ("cancel", "hotel-42")]
    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert {name: node.status for name, node in nodes.items()} == {
        "hotel": "compensated", "flight": "compensated", "pay": "failed"}
    undo_jobs = queue.list_jobs_filtered(task_name="cancel")
    assert sorted(job.id for job in undo_jobs) == sorted(nodes[name].compensation_job_id for name in ("hotel", "flight"))
    assert all(job.status == "complete" for job in undo_jobs)
    assert [queue.get_job(nodes[name].job_id).status for name in ("hotel", "flight", "pay")] == [
        "complete", "complete", "dead"]


def test_a_run_failed_by_another_tracker_is_undone_by_the_one_watching_it(booked):
    # The failure of pay is reported from here, as by a tracker that stops
    # right after; the worker's own tracker was watching the run.
    booked.task("late_charge", queue="late")(lambda amount: amount)
    flow = (booked.workflow("trip").step("hotel", "book", "hotel", compensate="cancel")
            .step("pay", "late_charge", 100, after="hotel"))
    with running_worker(booked, workers=2, queues=["default"]):
        handle = flow.submit()
        wait_until(lambda: statuses(booked, handle)["hotel"] == "completed", "hotel to be booked")
        pay = booked.get_workflow_run_status(handle.run_id).node_statuses()["pay"]["job_id"]
        booked._inner.mark_workflow_node_result(pay, False, error="card declined")
        assert handle.wait(timeout=DEADLINE_SECONDS) == "compensated"
    assert booked.done == [("book", "hotel"), ("cancel", "hotel-42")]
    assert statuses(booked, handle) == {"hotel": "compensated", "pay": "failed"}


@pytest.mark.parametrize("approved", [True, False], ids=["approved", "rejected"])
def test_a_tracker_whose_look_predates_the_decision_leaves_the_gate_decided(booked, approved):
    flow = gated_trip(booked)
    with running_worker(booked, workers=2):
        handle = flow.submit()
        wait_until(lambda: statuses(booked, handle)["manager"] == "waiting_approval", "the gate to wait")
        # What a second worker's tracker read before the gate was opened.
        stale = booked.get_workflow_run_status(handle.run_id).node_statuses()
        stale["manager"]["status"] = "pending"
        if approved:
            handle.approve("manager")
        else:
            handle.reject("manager")
        run, _nodes = booked.get_workflow_run_detail(handle.run_id)
        late = DeferredSteps(booked, "another-tracker")
        late.advance(handle.run_id, read_plan(run.params)["deferred"], stale)
        assert handle.wait(timeout=DEADLINE_SECONDS) == ("completed" if approved else "failed")
    assert statuses(booked, handle) == {"hotel": "completed", "manager": "completed" if approved else "failed",
                                        "flight": "completed" if approved else "skipped"}
    assert booked.done == ([("book", "hotel"), ("book", "flight")] if approved else [("book", "hotel")])


def test_a_failure_while_a_gate_waits_fails_the_run_without_a_decision(booked):
    release = threading.Event()

    @booked.task("charge_later", max_retries=0)
    def charge_later(amount):
        release.wait(DEADLINE_SECONDS)
        booked.done.append(("charge", amount))
        raise RuntimeError("card declined")

    flow = (booked.workflow("trip").step("hotel", "book", "hotel").gate("manager", after="hotel")
            .step("flight", "book", "flight", after="manager").step("pay", "charge_later", 100, after="hotel"))
    with running_worker(booked, workers=2):
        handle = flow.submit()
        wait_until(lambda: statuses(booked, handle)["manager"] == "waiting_approval", "the gate to wait")
        release.set()
        assert handle.wait(timeout=DEADLINE_SECONDS) == "failed"
    assert statuses(booked, handle) == {"hotel": "completed", "manager": "skipped", "flight": "skipped",
                                        "pay": "failed"}
    assert booked.done == [("book", "hotel"), ("charge", 100)]
    with pytest.raises(ValueError, match="is not waiting for approval: it is skipped$"):
        handle.approve("manager")
