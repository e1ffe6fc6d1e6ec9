"""Fan-out and fan-in steps run by real workers: the tracker splits a step's
result into one job per item, settles the fan-out once its calls are done
and gives the fan-in the results; a failure dooms what follows."""

import logging
import random
import re
import threading
import time

import cloudpickle
import pytest

from differences import differing, unshared
from workflow_records import WorkflowRecords
from test_worker_support import (DEADLINE_SECONDS, new_ledger, new_queue, rows, running_worker, wait_until,
                                 worker_command)

APP = """
import sqlite3
import time
import drovek

queue = drovek.Queue(**{options!r}, workers=2, scheduler_poll_interval_ms=10)


def witness(name, value):
    ledger = sqlite3.connect({ledger!r}, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?, ?)", (drovek.current_job().id, name, value))
    ledger.close()


@queue.task("numbers")
def numbers(count):
    witness("numbers", count)
    return list(range(count))


@queue.task("square", queue="{children_queue}")
def square(value, offset=0):
    witness("square", value)
    return value * value + offset


@queue.task("slow", queue="{children_queue}")
def slow(value):
    witness("slow", value)
    time.sleep(0.02)
    return value * 2


@queue.task("touch", queue="{children_queue}")
def touch(value):
    return value


@queue.task("total")
def total(results, extra):
    witness("total", len(results))
    return sum(results) + extra
"""


@pytest.fixture
def app(store, tmp_path):
    """The test's queue, and the same tasks in a module that worker commands
    import; every body run leaves a row in the ledger."""
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, task TEXT NOT NULL, value INTEGER NOT NULL", table="runs")
    (tmp_path / "fanapp.py").write_text(APP.format(options=store.options, ledger=ledger, children_queue="late"))
    queue = new_queue(store)
    for name in ("numbers", "total"):
        queue.task(name)(lambda *args, **kwargs: None)
    for name in ("square", "slow", "touch"):
        queue.task(name, queue="late")(lambda *args, **kwargs: None)
    queue.ledger = ledger
    queue.store = store
    return queue


def flow_of(queue, count):
    return (queue.workflow("squares")
            .step("numbers", "numbers", count)
            .fan_out("square", "square", over="numbers", offset=1)
            .fan_in("total", "total", 10, over="square"))


def worker_process(directory, queues="default,late"):
    return worker_command(directory, "fanapp:queue", queues, "--threads", "4")


def body_runs(queue):
    """{task: {job id: runs}} from the ledger."""
    runs = {}
    for job_id, task in rows(queue.ledger, "SELECT job_id, task FROM runs"):
        runs.setdefault(task, {}).setdefault(job_id, 0)
        runs[task][job_id] += 1
    return runs


def test_a_fan_out_of_200_calls_into_a_fan_in_runs_every_call_once(app, tmp_path):
    # Two workers, so two trackers race to expand, settle and make the fan-in.
    with worker_process(tmp_path), worker_process(tmp_path):
        handle = flow_of(app, 200).submit()
        assert handle.wait(timeout=2 * DEADLINE_SECONDS) == "completed"

    run, nodes = app.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    children = [nodes[f"square[{index}]"] for index in range(200)]
    assert len(nodes) == 3 + 200
    assert {node.status for node in nodes.values()} == {"completed"}
    assert nodes["square"].fan_out_count == 200 and nodes["square"].job_id is None
    runs = body_runs(app)
    assert differing(runs["square"], {child.job_id: 1 for child in children}) == {}
    assert list(runs["total"].values()) == [1] and list(runs["numbers"].values()) == [1]
    assert app.result(nodes["total"].job_id) == sum(index * index + 1 for index in range(200)) + 10
    assert app.result(children[7].job_id) == 50

    # The settled parent cannot be expanded again, and nothing is enqueued.
    before = app.stats()
    with pytest.raises(RuntimeError, match="cannot be expanded: it is completed$"):
        app._inner.expand_fan_out(handle.run_id, "square", ["square[200]"], [b""], "square", "late", 0, 1000, 0)
    assert app.stats() == before
    assert run.state == "completed"


def test_a_tracker_killed_while_expanding_leaves_the_rest_to_the_next(app, tmp_path):
    handle = flow_of(app, 300).submit()
    # The first worker runs only the source and expands it, the calls wait on
    # "late"; it is killed as soon as the calls' nodes are stored, most often
    # before every call's job is stamped on its node.
    with worker_process(tmp_path, queues="default") as process:
        wait_until(lambda: "square[0]" in app.get_workflow_run_status(handle.run_id).node_statuses(),
                   "the fan-out's calls to be stored")
        process.kill()
        process.wait(DEADLINE_SECONDS)
    # The next takes over once the dead tracker's lock on the run has
    # lapsed: made so at once rather than after its 15 s time to live.
    app.store.lapse_lock(f"drovek:workflow:{handle.run_id}")
    with worker_process(tmp_path):
        assert handle.wait(timeout=2 * DEADLINE_SECONDS) == "completed"
    runs = body_runs(app)
    assert len(runs["square"]) == 300 and set(runs["square"].values()) == {1}
    assert list(runs["total"].values()) == [1]
    nodes = app.get_workflow_run_status(handle.run_id).node_statuses()
    assert unshared({nodes[f"square[{index}]"]["job_id"] for index in range(300)}, set(runs["square"])) == ({}, {})


def test_a_fan_out_claimed_without_its_calls_is_expanded_by_the_next_tracker(app, tmp_path):
    # What a tracker killed between claiming the fan-out and storing its
    # calls leaves: the source step completed, the fan-out running without
    # children, the run's lock held until it lapses. Held here from the
    # start, it keeps the worker's tracker from expanding the fan-out itself.
    records = WorkflowRecords(app.store, app._inner)
    handle = flow_of(app, 3).submit()
    lock = f"drovek:workflow:{handle.run_id}"
    assert app.acquire_lock(lock, "a tracker killed while expanding", ttl_ms=20 * DEADLINE_SECONDS * 1000)
    with worker_process(tmp_path):
        wait_until(lambda: records.node(handle.run_id, "numbers")["status"] == "completed", "the source step to end")
        app._inner.set_workflow_node_fan_out_count(handle.run_id, "square", 3)
        app.store.lapse_lock(lock)
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    nodes = app.get_workflow_run_status(handle.run_id).node_statuses()
    assert {name: node["status"] for name, node in nodes.items()} == \
        {name: "completed" for name in ("numbers", "square", "square[0]", "square[1]", "square[2]", "total")}
    runs = body_runs(app)
    assert unshared({nodes[f"square[{index}]"]["job_id"] for index in range(3)}, set(runs["square"])) == ({}, {})
    assert {task: sorted(counts.values()) for task, counts in runs.items()} == \
        {"numbers": [1], "square": [1, 1, 1], "total": [1]}
    assert app.result(nodes["total"]["job_id"]) == 0 + 1 + 4 + 3 + 10


def test_a_worker_killed_while_it_expands_a_large_fan_out_leaves_it_to_the_next(app, tmp_path):
    # The kill lands once the fan-out is claimed: storing 10,000 calls takes
    # long enough that it comes before they are all stored. The calls go to
    # "late", which no worker serves here: the run going on is the next
    # tracker giving each item its one call (the test above runs a taken
    # over expansion to the end).
    count = 10_000
    records = WorkflowRecords(app.store, app._inner)
    handle = (app.workflow("touches")
              .step("numbers", "numbers", count)
              .fan_out("touch", "touch", over="numbers")
              .fan_in("total", "total", 0, over="touch")).submit()
    with worker_process(tmp_path, queues="default") as process:
        wait_until(lambda: records.node(handle.run_id, "touch")["status"] == "running", "the fan-out to be claimed",
                   seconds=2 * DEADLINE_SECONDS)
        process.kill()
        process.wait(DEADLINE_SECONDS)
    # Most often before the calls' nodes are stored, else before their jobs are stamped.
    interrupted = (len(records.node_names(handle.run_id)) < count + 3
                   or records.node(handle.run_id, f"touch[{count - 1}]")["job_id"] is None)
    app.store.lapse_lock(f"drovek:workflow:{handle.run_id}")
    with worker_process(tmp_path, queues="default"):
        wait_until(lambda: (records.node(handle.run_id, f"touch[{count - 1}]") or {}).get("job_id"),
                   "the next tracker to finish the expansion", seconds=2 * DEADLINE_SECONDS)
    run, nodes = app.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert interrupted and run.state == "running" and len(nodes) == count + 3
    assert (nodes["touch"].status, nodes["touch"].fan_out_count) == ("running", count)
    calls = {job.id: job for job in app._inner.list_jobs(queue="late", limit=2 * count)}
    assert sorted(calls) == sorted(nodes[f"touch[{index}]"].job_id for index in range(count))
    assert {job.status for job in calls.values()} == {"pending"}
    payloads = [app._inner.get_job(nodes[f"touch[{index}]"].job_id).payload_bytes for index in range(count)]
    assert [cloudpickle.loads(payload) for payload in payloads] == [((index,), {}) for index in range(count)]
    assert {task: list(counts.values()) for task, counts in body_runs(app).items()} == {"numbers": [1]}


def slow_calls(app, count):
    return (app.workflow("slow calls")
            .step("numbers", "numbers", count)
            .fan_out("slow", "slow", over="numbers")
            .fan_in("total", "total", 0, over="slow")).submit()


def check_cancelled_midway(app, handle, count):
    """What a cancel of `slow_calls` while its calls run leaves, once every
    started call has reported."""
    run, nodes = app.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert run.state == "cancelled" and len(nodes) == count + 3
    runs = body_runs(app)
    children = [nodes[f"slow[{index}]"] for index in range(count)]
    # A call whose body ran is completed with its result, one that did not is
    # skipped with its job cancelled; each body ran at most once.
    ran = [child for child in children if child.job_id in runs["slow"]]
    assert {child.status for child in ran} == {"completed"} and set(runs["slow"].values()) == {1}
    assert all(app.result(child.job_id) == 2 * index for index, child in enumerate(children) if child in ran)
    assert all(child.result_hash is not None for child in ran)
    skipped = [child for child in children if child not in ran]
    assert skipped and {child.status for child in skipped} == {"skipped"}
    assert {app._inner.get_job(child.job_id).status for child in skipped} == {"cancelled"}
    assert (nodes["slow"].status, nodes["total"].status, nodes["total"].job_id) == ("completed", "skipped", None)
    assert set(runs) == {"numbers", "slow"}


def test_cancelling_a_fan_out_midway_keeps_each_call_that_ran_and_skips_the_rest(app, tmp_path):
    count = 200
    handle = slow_calls(app, count)
    with worker_process(tmp_path):
        wait_until(lambda: len(body_runs(app).get("slow", {})) >= 20, "some calls to run")
        app.cancel_workflow_run(handle.run_id)
        wait_until(lambda: app._inner._list_watched_workflow_runs() == ([], None), "every started call's report")
    check_cancelled_midway(app, handle, count)


# PostgreSQL lets the test hold the stamping of the calls' jobs on their
# nodes: a statement that sets a node's job waits for an advisory lock the
# test holds. The calls' jobs are stored before they are stamped, so calls
# run meanwhile, as they do on a loaded machine while a large fan-out's
# stamps are written.
@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_cancel_before_the_calls_jobs_are_stamped_keeps_each_call_that_ran(app, tmp_path):
    count = 2000
    gate = random.getrandbits(31)
    handle = slow_calls(app, count)
    app.store.execute("CREATE FUNCTION stamps_wait() RETURNS trigger LANGUAGE plpgsql AS "
                      f"$$ BEGIN PERFORM pg_advisory_xact_lock_shared({gate}); RETURN NULL; END $$")
    app.store.execute("CREATE TRIGGER stamps_wait BEFORE UPDATE OF job_id ON workflow_nodes "
                      "FOR EACH STATEMENT EXECUTE FUNCTION stamps_wait()")
    app.store.execute("SELECT pg_advisory_lock(?)", (gate,))
    try:
        with worker_process(tmp_path):
            wait_until(lambda: len(body_runs(app).get("slow", {})) >= 3, "some calls to run before their stamps")
            assert app.get_workflow_run_status(handle.run_id).node_statuses()["slow[0]"]["job_id"] is None
            app.cancel_workflow_run(handle.run_id)
            app.store.execute("SELECT pg_advisory_unlock(?)", (gate,))
            wait_until(lambda: app._inner._list_watched_workflow_runs() == ([], None), "every started call's report")
    finally:
        app.store.execute("SELECT pg_advisory_unlock_all()")
    check_cancelled_midway(app, handle, count)


def in_process_flow(store, source, fail_at=None):
    """A queue whose source step returns `source`, whose calls fail at the
    item `fail_at`, with a step after the fan-in; and the bodies run."""
    queue = new_queue(store)
    ran = []
    lock = threading.Lock()

    def record(*entry):
        with lock:
            ran.append(entry)

    @queue.task("source")
    def source_step():
        return source

    @queue.task("call", max_retries=0)
    def call(item):
        record("call", item)
        if item == fail_at:
            raise RuntimeError(f"item {item} failed")
        return item

    @queue.task("gather")
    def gather(results):
        record("gather", tuple(results))
        return len(results)

    @queue.task("after")
    def after(label):
        record("after", label)

    flow = (queue.workflow("split")
            .step("source", source_step)
            .fan_out("calls", call, over="source")
            .fan_in("gather", gather, over="calls")
            .step("after", after, "done", after="gather"))
    return queue, flow, ran


@pytest.mark.parametrize("source, fail_at, final, statuses, error", [
    pytest.param([1, 2, 3], None, "completed",
                 {"calls": "completed", "gather": "completed", "after": "completed"}, None, id="three items"),
    pytest.param([], None, "completed",
                 {"calls": "completed", "gather": "completed", "after": "completed"}, None, id="no items"),
    pytest.param([1, 2, 3], 2, "failed",
                 {"calls": "failed", "gather": "skipped", "after": "skipped"}, "fan-out child failed", id="a call fails"),
    pytest.param(5, None, "failed",
                 {"calls": "failed", "gather": "skipped", "after": "skipped"},
                 "fan-out over 'source': TypeError: 'int' object is not iterable", id="a result that is no list"),
])
def test_fan_outs_settle_and_doom_what_follows(store, source, fail_at, final, statuses, error):
    queue, flow, ran = in_process_flow(store, source, fail_at)
    with running_worker(queue, workers=2):
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == final
    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert {name: nodes[name].status for name in statuses} == statuses
    assert nodes["calls"].error == error
    # The run's error is the fan-out's, whichever failed node the store lists first.
    assert run.error == error
    items = source if isinstance(source, list) else []
    assert nodes["calls"].fan_out_count == (len(items) if isinstance(source, list) else None)
    if final == "completed":
        assert sorted(ran) == sorted([("call", item) for item in items] +
                                     [("gather", tuple(items)), ("after", "done")])
        assert queue.result(nodes["gather"].job_id) == len(items)
    else:
        assert not [entry for entry in ran if entry[0] != "call"]


def test_gates_in_after_hold_a_fan_out_and_a_fan_in_until_approved(store):
    queue, _flow, ran = in_process_flow(store, [1, 2, 3])
    flow = (queue.workflow("gated")
            .step("source", "source")
            .gate("pack-ok", after="source")
            .gate("sum-ok", after="source")
            .fan_out("calls", "call", over="source", after=["pack-ok"])
            .fan_in("gather", "gather", over="calls", after="sum-ok"))

    def statuses():
        return {name: node["status"] for name, node in
                queue.get_workflow_run_status(handle.run_id).node_statuses().items()}

    def held(step, done):
        # Several looks of the tracker, any of which would make the step's
        # job were its gate not among its predecessors.
        time.sleep(1.5)
        assert statuses()[step] == "pending"
        assert sorted(ran) == done

    calls = [("call", 1), ("call", 2), ("call", 3)]
    with running_worker(queue, workers=2):
        handle = flow.submit()
        wait_until(lambda: statuses()["pack-ok"] == statuses()["sum-ok"] == "waiting_approval", "both gates")
        held("calls", [])
        handle.approve("pack-ok")
        wait_until(lambda: statuses()["calls"] == "completed", "the calls")
        held("gather", calls)
        handle.approve("sum-ok")
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    # Each body ran once, the calls without a stray keyword.
    assert sorted(ran) == sorted(calls + [("gather", (1, 2, 3))])
    nodes = queue.get_workflow_run_status(handle.run_id).node_statuses()
    assert queue.result(nodes["gather"]["job_id"]) == 3


def test_the_builder_refuses_fan_steps_over_what_it_cannot_gather(store):
    queue = new_queue(store)
    flow = queue.workflow("refused").step("source", "source")
    with pytest.raises(ValueError, match="^step 'calls' names the unknown step 'nowhere'$"):
        flow.fan_out("calls", "call", over="nowhere")
    with pytest.raises(ValueError, match="^fan-in step 'gather' must gather a fan-out step, and 'source' is not one$"):
        flow.fan_in("gather", "gather", over="source")
    with pytest.raises(TypeError, match="^over must be a step's name, got 'list'$"):
        flow.fan_out("calls", "call", over=["source"])
    # The names the engine gives a fan-out's calls, and any name its prefix
    # search would take for one.
    for add in (lambda name: flow.step(name, "call"), lambda name: flow.fan_out(name, "call", over="source")):
        for name in ("calls[0]", "calls[", "[x"):
            with pytest.raises(ValueError, match=rf"^step name '{re.escape(name)}' must not contain '\['"):
                add(name)
    assert flow._builder.step_names() == ["source"]


def test_an_expansion_that_meets_a_node_under_a_calls_name_fails_the_fan_out(store):
    # A run stored by other means may hold one; the expansion must not take
    # it for a call and complete over it.
    queue, flow, ran = in_process_flow(store, [1, 2, 3])
    handle = flow.submit()
    WorkflowRecords(store, queue._inner).add_node(handle.run_id, "calls[1]", status="completed")
    with running_worker(queue, workers=2):
        assert handle.wait(timeout=DEADLINE_SECONDS) == "failed"
    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert {name: node.status for name, node in nodes.items()} == \
        {"source": "completed", "calls": "failed", "calls[1]": "completed", "gather": "skipped", "after": "skipped"}
    assert nodes["calls"].error and nodes["calls"].error != "fan-out child failed"
    assert run.error == nodes["calls"].error
    assert ran == [] and queue._inner.list_jobs(task_name="call") == []


def _refuse_expansions_while_down(store):
    """The claim of the fan-out parent "calls" fails while the table `outage` holds a row."""
    store.execute("CREATE TABLE outage (down INTEGER)")
    store.execute("INSERT INTO outage VALUES (1)")
    if store.backend == "sqlite":
        store.execute("CREATE TRIGGER outage BEFORE UPDATE ON workflow_nodes "
                      "WHEN NEW.node_name = 'calls' AND NEW.status = 'running' AND EXISTS (SELECT 1 FROM outage) "
                      "BEGIN SELECT RAISE(ABORT, 'store outage'); END")
    else:
        store.execute("CREATE FUNCTION outage() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN IF EXISTS (SELECT 1 FROM outage) THEN RAISE EXCEPTION 'store outage'; END IF; "
                      "RETURN NEW; END $$")
        store.execute("CREATE TRIGGER outage BEFORE UPDATE ON workflow_nodes FOR EACH ROW "
                      "WHEN (NEW.node_name = 'calls' AND NEW.status = 'running') EXECUTE FUNCTION outage()")


# Only the SQL stores let a test make one write fail for a while.
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_a_store_error_while_expanding_is_tried_again_rather_than_failing_the_run(store, caplog):
    caplog.set_level(logging.WARNING, logger="drovek")
    queue, flow, ran = in_process_flow(store, [1, 2, 3])
    queue.list_workflow_runs()
    _refuse_expansions_while_down(store)
    with running_worker(queue, workers=2):
        handle = flow.submit()
        wait_until(lambda: "store outage" in caplog.text, "an expansion to meet the outage")
        store.execute("DELETE FROM outage")
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"
    statuses = {name: node["status"] for name, node in queue.get_workflow_run_status(handle.run_id)
                .node_statuses().items()}
    assert statuses == {"source": "completed", "calls": "completed", "gather": "completed", "after": "completed",
                        **{f"calls[{index}]": "completed" for index in range(3)}}
    assert sorted(ran) == sorted([("call", 1), ("call", 2), ("call", 3), ("gather", (1, 2, 3)), ("after", "done")])
