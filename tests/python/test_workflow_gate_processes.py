"""Gates, and the steps after them, run by worker processes: a step gets one
job whatever moment its tracker stops, and a decision reaches only a gate
that waits for it, from whichever process it comes."""

import contextlib
import json
import os
import subprocess
import sys

import pytest

from drovek.payload import call_payload
from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, new_queue, reaped, rows, wait_until, \
    worker_command

APP = """
import base64
import json
import os
import sqlite3
import time

import drovek
import drovek.workflow_deferred

queue = drovek.Queue(**{options!r}, workers=2, scheduler_poll_interval_ms=10)


@queue.task("work", max_retries=0)
def work(value):
    with sqlite3.connect({ledger!r}, timeout=60) as ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?)", (drovek.current_job().id, value))
    # Held for as long as its hold file stands.
    while os.path.exists(os.path.join({directory!r}, "hold-" + value)):
        time.sleep(0.01)
    return value
"""

# The worker dies as its tracker has stored the job of step "s", before it
# stamps the job on the node: what a kill at that moment leaves.
DIES = """
make = drovek.workflow_deferred.DeferredSteps._make_job


def make_then_die(self, run_id, name, step, nodes):
    if name != "s":
        return make(self, run_id, name, step, nodes)
    metadata = json.dumps({"workflow_node_name": name, "workflow_run_id": run_id}, separators=(",", ":"))
    queue._inner.enqueue("work", base64.b64decode(step["call"]), metadata=metadata)
    os._exit(1)


drovek.workflow_deferred.DeferredSteps._make_job = make_then_die
"""

# A process that sends one decision once the go file stands, and says
# whether it was taken.
DECIDE = """
import os
import time

import drovek

queue = drovek.Queue(**{options!r})
print("ready", flush=True)
while not os.path.exists({go!r}):
    time.sleep(0.001)
try:
    queue.resolve_workflow_gate({run_id!r}, "g", {approved!r}, error="not now")
except ValueError as refusal:
    print("refused", refusal)
else:
    print("taken")
"""


@pytest.fixture
def app(store, tmp_path):
    """The test's queue, the same task in a module that worker commands
    import, and the ledger where every body run leaves a row."""
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, value TEXT NOT NULL", table="runs")
    text = APP.format(options=store.options, ledger=ledger, directory=str(tmp_path))
    (tmp_path / "gateapp.py").write_text(text)
    (tmp_path / "dyingapp.py").write_text(text + DIES)
    queue = new_queue(store)
    queue.task("work", max_retries=0)(lambda value: value)
    queue.ledger = ledger
    queue.store = store
    queue.directory = tmp_path
    return queue


@contextlib.contextmanager
def worker_process(app, module="gateapp", queues="default"):
    with worker_command(app.directory, f"{module}:queue", queues) as process:
        try:
            yield process
        finally:
            # A test that fails while a body is held lets it end, so that
            # the worker stops.
            for held in app.directory.glob("hold-*"):
                held.unlink()


def bodies(app):
    """{value: [job id of each body run]} from the ledger."""
    runs = {}
    for job_id, value in rows(app.ledger, "SELECT job_id, value FROM runs ORDER BY rowid"):
        runs.setdefault(value, []).append(job_id)
    return runs


def nodes_of(app, run_id):
    return {node.node_name: node for node in app.get_workflow_run_detail(run_id)[1]}


def hold(app, value):
    (app.directory / f"hold-{value}").touch()


def release(app, value):
    (app.directory / f"hold-{value}").unlink()


def waiting(app, run_id):
    wait_until(lambda: nodes_of(app, run_id)["g"].status == "waiting_approval", "the gate to wait")


def left_job(app, run_id, **options):
    """A job of step "s" that names it in its metadata, stamped on no node."""
    metadata = json.dumps({"workflow_node_name": "s", "workflow_run_id": run_id})
    return app._inner.enqueue("work", call_payload(("s",), {}), metadata=metadata, **options).id


# When the job of step "s" was made, and where it stands when the gate before
# it is approved.
LEFT = ["pending", "running", "finished", "by a tracker killed before stamping it"]


@pytest.mark.parametrize("left", LEFT)
def test_a_step_whose_job_was_made_but_not_stamped_runs_that_job_alone(app, left):
    flow = app.workflow("gated").gate("g").step("s", "work", "s", after="g")
    handle = flow.submit()
    run_id = handle.run_id
    if left.startswith("by a tracker"):
        # It serves another queue: its tracker moves the run, and the job
        # it leaves is not claimed by the worker that dies.
        with worker_process(app, "dyingapp", queues="elsewhere") as dying:
            waiting(app, run_id)
            handle.approve("g")
            assert dying.wait(DEADLINE_SECONDS) == 1
        [job_id] = [job.id for job in app._inner.list_jobs(limit=10)]
        assert nodes_of(app, run_id)["s"].job_id is None
        # Its run lock lapses as the dead tracker stops renewing it: made so at once.
        app.store.lapse_lock(f"drovek:workflow:{run_id}")
        with worker_process(app):
            assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    else:
        with worker_process(app):
            waiting(app, run_id)
            if left == "running":
                hold(app, "s")
            job_id = left_job(app, run_id, delay_seconds=2 if left == "pending" else None)
            wanted = {"pending": "pending", "running": "running", "finished": "complete"}[left]
            wait_until(lambda: app.get_job(job_id).status == wanted, f"the left job to be {wanted}")
            handle.approve("g")
            if left == "running":
                wait_until(lambda: nodes_of(app, run_id)["s"].job_id == job_id, "the step to take the job")
                release(app, "s")
            assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    assert bodies(app) == {"s": [job_id]}
    nodes = nodes_of(app, run_id)
    assert {name: (node.status, node.job_id) for name, node in nodes.items()} == {
        "g": ("completed", None), "s": ("completed", job_id)}
    assert [(job.id, job.status) for job in app._inner.list_jobs(limit=10)] == [(job_id, "complete")]


def test_a_decision_reaches_only_a_gate_that_waits_for_it(app):
    flow = app.workflow("gated").step("first", "work", "first").gate("g", after="first")
    flow.step("then", "work", "then", after="g")
    hold(app, "first")
    with worker_process(app):
        handle = flow.submit()
        run_id = handle.run_id
        wait_until(lambda: "first" in bodies(app), "the first step to start")
        refused = "^gate '{}' of workflow run {} is not waiting for approval: {}$"
        # Before the gate opens: the step before it still runs.
        with pytest.raises(ValueError, match=refused.format("g", run_id, "it is pending")):
            app.resolve_workflow_gate(run_id, "g", True)
        no_gate = "^step '{}' of workflow run {} is no gate: only a gate is approved or rejected$"
        with pytest.raises(ValueError, match=no_gate.format("first", run_id)):
            app.resolve_workflow_gate(run_id, "first", False)
        release(app, "first")
        waiting(app, run_id)
        assert "then" not in bodies(app)
        app.resolve_workflow_gate(run_id, "g", True)
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
        # Once decided, and on a step that is no gate.
        for name, approved in [("g", False), ("g", True)]:
            with pytest.raises(ValueError, match=refused.format(name, run_id, "it is completed")):
                app.resolve_workflow_gate(run_id, name, approved, error="too late")
        for name in ("first", "then"):
            with pytest.raises(ValueError, match=no_gate.format(name, run_id)):
                handle.approve(name)
        with pytest.raises(ValueError, match=refused.format("nowhere", run_id, "no such step")):
            app.resolve_workflow_gate(run_id, "nowhere", True)
    runs = bodies(app)
    assert {value: len(job_ids) for value, job_ids in runs.items()} == {"first": 1, "then": 1}
    run, listed = app.get_workflow_run_detail(run_id)
    assert (run.state, run.error) == ("completed", None)
    assert {node.node_name: (node.status, node.error) for node in listed} == dict.fromkeys(
        ("first", "g", "then"), ("completed", None))
    assert sorted((job.id, job.status) for job in app._inner.list_jobs(limit=10)) == sorted(
        (runs[value][0], "complete") for value in ("first", "then"))


def test_of_an_approval_and_a_rejection_sent_at_once_one_is_taken(app):
    flow = app.workflow("gated").gate("g").step("then", "work", "then", after="g")
    rounds = 3
    outcomes = []
    with worker_process(app):
        for round_ in range(rounds):
            handle = flow.submit()
            waiting(app, handle.run_id)
            go = str(app.directory / f"go-{round_}")
            with reaped([]) as deciders:
                for approved in (True, False):
                    script = DECIDE.format(options=app.store.options, go=go, run_id=handle.run_id, approved=approved)
                    deciders.append(subprocess.Popen([sys.executable, "-P", "-c", script], env=child_env(),
                                                     stdout=subprocess.PIPE, text=True))
                assert [decider.stdout.readline() for decider in deciders] == ["ready\n"] * 2
                open(go, "w").close()
                said = [decider.communicate(timeout=DEADLINE_SECONDS)[0] for decider in deciders]
            assert [decider.returncode for decider in deciders] == [0, 0]
            said = [text.rstrip("\n") for text in said]
            assert sorted(text.split(" ", 1)[0] for text in said) == ["refused", "taken"], said
            approved = said[0] == "taken"
            decided = "completed" if approved else "failed"
            assert said[1 if approved else 0] == (f"refused gate 'g' of workflow run {handle.run_id} is not waiting "
                                                 f"for approval: it is {decided}")
            assert handle.wait(timeout=DEADLINE_SECONDS) == decided
            outcomes.append((handle.run_id, approved))
    runs = bodies(app)
    then_jobs = []
    for run_id, approved in outcomes:
        nodes = nodes_of(app, run_id)
        if approved:
            then_jobs.append(nodes["then"].job_id)
            assert {name: (node.status, node.error) for name, node in nodes.items()} == {
                "g": ("completed", None), "then": ("completed", None)}
        else:
            assert {name: (node.status, node.error, node.job_id) for name, node in nodes.items()} == {
                "g": ("failed", "not now", None), "then": ("skipped", None, None)}
    assert sorted(runs.get("then", [])) == sorted(then_jobs)
    assert sorted((job.id, job.status) for job in app._inner.list_jobs(limit=10)) == sorted(
        (job_id, "complete") for job_id in then_jobs)
