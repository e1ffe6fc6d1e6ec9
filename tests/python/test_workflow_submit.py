"""Submitting workflows, on every store: what a run stores, the checks made
before anything is written, and what a failure half way leaves."""

import json
import sqlite3
import threading
import time

import pytest

from drovek import _drovek

INT64_MAX = 2**63 - 1

# extract -> (left, right) -> join -> report: a diamond with a tail.
DIAMOND = [
    ("extract", [], {"task_name": "t.extract", "queue": "fast", "priority": 9, "max_retries": 1, "timeout_ms": 5}),
    ("left", ["extract"], {"task_name": "t.left"}),
    ("right", ["extract"], {"task_name": "t.right"}),
    ("join", ["left", "right"], {"task_name": "t.join"}),
    ("report", ["join"], {"task_name": "t.report"}),
]


def _serialized(steps):
    builder = _drovek.PyWorkflowBuilder()
    for name, after, settings in steps:
        builder.add_step(name, after=after, **settings)
    return builder.serialize()


def _payloads(steps):
    return {name: name.encode() + b"\x00\xff" for name, _, _ in steps}


def _graph(nodes, edges):
    return json.dumps({"nodes": [{"name": n} for n in nodes],
                       "edges": [{"from": a, "to": b, "weight": 1.0} for a, b in edges]}).encode()


def _nodes(queue, run_id):
    _, nodes = queue.get_workflow_run_detail(run_id)
    return {node.node_name: node for node in nodes}


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options, default_timeout=2**62, default_retry=7, default_priority=4)


def test_a_diamond_stores_its_run_nodes_and_jobs_chained_by_dependencies(queue):
    dag_bytes, step_metadata = _serialized(DIAMOND)
    handle = queue.submit_workflow("etl", 3, dag_bytes, step_metadata, _payloads(DIAMOND), queue_default="wq",
                                   params_json='{"day": 1}')
    assert handle.name == "etl"
    assert repr(handle) == f"PyWorkflowHandle(run_id='{handle.run_id}', name='etl')"

    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    assert (run.id, run.definition_id, run.state, run.params, run.error) == (
        handle.run_id, handle.definition_id, "running", '{"day": 1}', None)
    assert (run.parent_run_id, run.parent_node_name, run.completed_at) == (None, None, None)
    assert run.started_at == run.created_at and isinstance(run.created_at, int)
    assert sorted(node.node_name for node in nodes) == sorted(name for name, _, _ in DIAMOND)

    nodes = _nodes(queue, handle.run_id)
    jobs = {name: queue.get_job(node.job_id) for name, node in nodes.items()}
    for name, after, _ in DIAMOND:
        node, job = nodes[name], jobs[name]
        assert (node.status, node.result_hash, node.completed_at, node.fan_out_count) == ("pending", None, None, None)
        assert (job.status, job.task_name, job.payload_bytes) == ("pending", f"t.{name}", name.encode() + b"\x00\xff")
        assert job.metadata == f'{{"workflow_node_name":"{name}","workflow_run_id":"{handle.run_id}"}}'
        assert sorted(queue.get_dependencies(job.id)) == sorted(jobs[before].id for before in after)
        # Each job is stored after the jobs it waits for.
        assert all(jobs[before].created_at <= job.created_at for before in after)
    # A step's own settings win; the others come from the queue, the
    # default time-out saturating rather than wrapping.
    first = jobs["extract"]
    assert (first.queue, first.priority, first.max_retries, first.timeout_ms) == ("fast", 9, 1, 5)
    rest = {(job.queue, job.priority, job.max_retries, job.timeout_ms) for name, job in jobs.items() if name != "extract"}
    assert rest == {("wq", 4, 7, INT64_MAX)}

    status = queue.get_workflow_run_status(handle.run_id)
    assert (status.run_id, status.state, status.started_at, status.completed_at, status.error) == (
        handle.run_id, "running", run.started_at, None, None)
    statuses = status.node_statuses()
    assert statuses == {name: {"status": "pending", "job_id": jobs[name].id, "error": None} for name in jobs}
    statuses.clear()
    assert len(status.node_statuses()) == 5
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{handle.run_id}', state='running', nodes=5)"

    assert queue.get_workflow_definition_dag(handle.run_id) == dag_bytes
    assert [r.id for r in queue.list_workflow_runs()] == [handle.run_id]
    assert sorted(queue.get_base_run_node_data(handle.run_id)) == sorted((name, "pending", None) for name in jobs)


def test_an_empty_graph_makes_a_running_run_without_nodes(queue):
    handle = queue.submit_workflow("empty", 1, _graph([], []), "{}", {})
    status = queue.get_workflow_run_status(handle.run_id)
    assert (status.state, status.node_statuses()) == ("running", {})
    assert repr(status).endswith("nodes=0)")
    assert queue.list_jobs() == []


def test_refused_plans_store_nothing(store, queue):
    dag_bytes, step_metadata = _serialized(DIAMOND)
    payloads = _payloads(DIAMOND)
    without = {name: value for name, value in payloads.items() if name != "join"}
    cases = [
        (RuntimeError, "serialization error: failed to build DAG: Cycle detected: "
                       "Edge b -> a would create a cycle: a -> b",
         (_graph(["a", "b"], [("a", "b"), ("b", "a")]), step_metadata, payloads), {}),
        (RuntimeError, "serialization error: failed to build DAG: Node not found: ghost",
         (_graph(["a"], [("ghost", "a")]), step_metadata, payloads), {}),
        (RuntimeError, "serialization error: workflow DAG is not valid UTF-8: invalid byte sequence at offset 1",
         (b"{\xff}", step_metadata, payloads), {}),
        (ValueError, "invalid step_metadata JSON: ", (dag_bytes, "{", payloads), {}),
        (ValueError, "step 'join' missing from step_metadata",
         (dag_bytes, json.dumps({k: v for k, v in json.loads(step_metadata).items() if k != "join"}), payloads), {}),
        (ValueError, "step 'join' missing from node_payloads", (dag_bytes, step_metadata, without), {}),
        (ValueError, "step names must not contain a NUL character",
         (_graph(["a\x00b"], []), step_metadata, payloads), {}),
        (ValueError, "step 'join': task_name must not contain a NUL character",
         (dag_bytes, json.dumps({**json.loads(step_metadata), "join": {"task_name": "t\x00x"}}), payloads), {}),
        (ValueError, "step 'join': queue name must not be empty",
         (dag_bytes, json.dumps({**json.loads(step_metadata), "join": {"task_name": "t", "queue": ""}}), payloads),
         {}),
        # The last step is refused, after every other step was planned.
        (ValueError, "step 'report' depends on deferred step 'join', whose job does not exist yet",
         (dag_bytes, step_metadata, payloads), {"deferred_node_names": ["join"]}),
    ]
    queue.list_workflow_runs()  # the workflow tables exist from here on
    before = store.snapshot()
    for error, message, arguments, options in cases:
        with pytest.raises(error) as raised:
            queue.submit_workflow("etl", 1, *arguments, **options)
        assert str(raised.value).startswith(message), (message, str(raised.value))
    assert store.snapshot() == before
    assert queue.list_workflow_runs() == [] and queue.list_jobs() == []


def _refuse_task(store, task_name):
    """Makes the store refuse to store a job of the task, as a failing server would."""
    if store.backend == "sqlite":
        store.execute(f"CREATE TRIGGER refuse_task BEFORE INSERT ON jobs WHEN NEW.task_name = '{task_name}' "
                      "BEGIN SELECT RAISE(ABORT, 'job refused by the test'); END")
    elif store.backend == "postgres":
        store.execute("CREATE FUNCTION refuse_task() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'job refused by the test'; END $$")
        store.execute(f"CREATE TRIGGER refuse_task BEFORE INSERT ON jobs FOR EACH ROW "
                      f"WHEN (NEW.task_name = '{task_name}') EXECUTE FUNCTION refuse_task()")
    else:
        # The submission's script fails on the task's index, part way
        # through its writes.
        store.redis().set(f"drovek:jobs:by_task:{task_name}", "not a set")


def test_a_failure_of_the_runs_write_stores_no_run_and_no_job_that_runs(store, queue):
    steps = [*DIAMOND[:3], ("join", ["left", "right"], {"task_name": "boom"})]
    dag_bytes, step_metadata = _serialized(steps)
    queue.list_workflow_runs()
    _refuse_task(store, "boom")
    with pytest.raises(RuntimeError) as raised:
        queue.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(steps))
    if store.backend != "redis":
        assert "job refused by the test" in str(raised.value)
    assert queue.list_workflow_runs() == []
    if store.backend == "redis":
        # Redis keeps what a failing script wrote before it failed: the jobs'
        # records, which join no queue until the run and its nodes are
        # written, so that no worker ever claims one.
        assert list(store.redis().scan_iter(match="drovek:queue:*")) == []
        assert not any(store.redis().scan_iter(match="drovek:job:*:awaiting"))
    else:
        assert queue.list_jobs() == []
    # Once the store takes the jobs again, the same workflow is submitted whole.
    if store.backend == "redis":
        store.redis().delete("drovek:jobs:by_task:boom")
    else:
        store.execute("DROP TRIGGER refuse_task" + (" ON jobs" if store.backend == "postgres" else ""))
    handle = queue.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(steps))
    assert {node.status for node in _nodes(queue, handle.run_id).values()} == {"pending"}
    assert all(node.job_id for node in _nodes(queue, handle.run_id).values())


# Only SQLite lets a test hold the whole store locked from outside.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_first_workflow_call_waiting_on_a_locked_store_lets_other_threads_run(store):
    queue = _drovek.PyQueue(**store.options)
    dag_bytes, step_metadata = _serialized(DIAMOND)
    locker = sqlite3.connect(store.options["db_path"], isolation_level=None)
    locker.execute("BEGIN EXCLUSIVE")
    handles = []
    # Its first workflow call migrates the workflow tables, and waits.
    submitter = threading.Thread(target=lambda: handles.append(
        queue.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(DIAMOND))))
    submitter.start()
    started = time.monotonic()
    time.sleep(0.3)
    slept = time.monotonic() - started
    waiting = submitter.is_alive()
    locker.execute("COMMIT")
    locker.close()
    submitter.join()
    assert waiting and slept < 2
    [handle] = handles
    assert queue.get_workflow_run_detail(handle.run_id)[0].state == "running"


def test_a_run_is_seen_whole_or_not_at_all_and_a_cancel_as_it_appears_leaves_no_pending_job(queue):
    queue.list_workflow_runs()
    # source -> 400 steps after it: its writes take long enough for a
    # reader to look many times while they go on.
    steps = [("source", [], {"task_name": "t.source"}),
             *((f"s{index}", ["source"], {"task_name": "t.step"}) for index in range(400))]
    dag_bytes, step_metadata = _serialized(steps)
    for attempt in range(3):
        name = f"wide{attempt}"
        outcome = {}

        def submit():
            try:
                outcome["handle"] = queue.submit_workflow(name, 1, dag_bytes, step_metadata, _payloads(steps))
            except RuntimeError as error:
                outcome["error"] = str(error)

        thread = threading.Thread(target=submit)
        thread.start()
        seen = []
        looks = 0
        while not seen and (thread.is_alive() or looks == 0):
            looks += 1
            seen = queue.list_workflow_runs(definition_name=name)
        if not seen:
            thread.join()
            seen = queue.list_workflow_runs(definition_name=name)
        [run] = seen
        nodes = _nodes(queue, run.id)
        jobs = {job.id for job in queue.list_jobs(status="pending", limit=1000)}
        queue.cancel_workflow_run(run.id)
        thread.join()
        assert "error" not in outcome and outcome["handle"].run_id == run.id
        # Seen running, with every node and every node's job, however early.
        assert run.state == "running"
        assert len(nodes) == len(steps) and all(node.job_id for node in nodes.values())
        assert jobs == {node.job_id for node in nodes.values()}
        run, nodes = queue.get_workflow_run_detail(run.id)
        assert (run.state, run.error) == ("cancelled", None)
        assert {node.status for node in nodes} == {"skipped"}
        assert queue.list_jobs(status="pending") == []


def test_a_refused_parent_leaves_no_run_and_no_job(store):
    queue = _drovek.PyQueue(**store.options, namespace="ns1")
    dag_bytes, step_metadata = _serialized(DIAMOND)
    with pytest.raises(RuntimeError, match="^parent workflow run not found: nope$"):
        queue.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(DIAMOND), parent_run_id="nope")
    assert queue.list_workflow_runs() == [] and queue.list_jobs() == []


def test_an_identical_resubmission_reuses_the_definition_and_a_changed_one_is_refused(store, queue):
    dag_bytes, step_metadata = _serialized(DIAMOND)
    payloads = _payloads(DIAMOND)
    first = queue.submit_workflow("etl", 1, dag_bytes, step_metadata, payloads)
    # The same graph and steps written another way are the same workflow.
    graph = json.loads(dag_bytes)
    reordered_graph = json.dumps({"edges": graph["edges"][::-1], "nodes": graph["nodes"][::-1]}).encode()
    reordered_steps = json.dumps(dict(reversed(json.loads(step_metadata).items())))
    again = queue.submit_workflow("etl", 1, reordered_graph, reordered_steps, payloads)
    assert again.definition_id == first.definition_id and again.run_id != first.run_id
    assert queue.get_workflow_definition_dag(again.run_id) == dag_bytes
    other_version = queue.submit_workflow("etl", 2, dag_bytes, step_metadata, payloads)
    assert other_version.definition_id != first.definition_id

    shorter = DIAMOND[:4]
    changed_settings = [*DIAMOND[:4], ("report", ["join"], {"task_name": "t.report", "priority": 1})]
    before = store.snapshot()
    for steps in (shorter, changed_settings):
        changed_dag, changed_metadata = _serialized(steps)
        with pytest.raises(RuntimeError, match="^workflow definition already exists: etl v1$"):
            queue.submit_workflow("etl", 1, changed_dag, changed_metadata, _payloads(steps))
    assert store.snapshot() == before
    assert len(queue.list_workflow_runs()) == 3


def test_cache_hits_are_complete_and_deferred_steps_wait_without_a_job(queue):
    # extract (cached) -> left -> join (deferred); extract -> right.
    steps = [("extract", [], {"task_name": "t"}), ("left", ["extract"], {"task_name": "t"}),
             ("right", ["extract"], {"task_name": "t"}), ("join", ["left"], {"task_name": "t"})]
    dag_bytes, _ = _serialized(steps)
    # Cached and deferred steps need neither settings nor a payload.
    metadata = json.dumps({"left": {"task_name": "t.left"}, "right": {"task_name": "t.right"},
                           "unknown": {"task_name": "t"}})
    payloads = {"left": b"l", "right": b"r", "unknown": b""}
    handle = queue.submit_workflow("cached", 1, dag_bytes, metadata, payloads, cache_hit_nodes={"extract": "h1"},
                                   deferred_node_names=["join", "extract"])
    nodes = _nodes(queue, handle.run_id)
    cached = nodes["extract"]
    assert (cached.status, cached.result_hash, cached.job_id) == ("cache_hit", "h1", None)
    assert repr(cached) == "PyWorkflowRunNode(node_name='extract', status='cache_hit')"
    assert cached.completed_at == queue.get_workflow_run_detail(handle.run_id)[0].started_at
    assert (nodes["join"].status, nodes["join"].job_id) == ("pending", None)
    for name in ("left", "right"):
        assert queue.get_dependencies(nodes[name].job_id) == []
        assert queue.get_job(nodes[name].job_id).task_name == f"t.{name}"
    assert len(queue.list_jobs()) == 2
    assert sorted(queue.get_base_run_node_data(handle.run_id)) == [
        ("extract", "cache_hit", "h1"), ("join", "pending", None), ("left", "pending", None),
        ("right", "pending", None)]


def test_runs_and_jobs_stay_in_their_namespace(store):
    ours = _drovek.PyQueue(**store.options, namespace="ns1")
    theirs = _drovek.PyQueue(**store.options, namespace="ns2")
    dag_bytes, step_metadata = _serialized(DIAMOND)
    parent = ours.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(DIAMOND))
    child = ours.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(DIAMOND), parent_run_id=parent.run_id,
                                 parent_node_name="join")
    assert {job.namespace for job in ours.list_jobs()} == {"ns1"}
    [listed] = ours.get_child_workflow_runs(parent.run_id)
    assert (listed.id, listed.parent_run_id, listed.parent_node_name) == (child.run_id, parent.run_id, "join")

    assert theirs.list_workflow_runs() == []
    assert theirs.get_child_workflow_runs(parent.run_id) == []
    assert theirs.get_base_run_node_data(parent.run_id) == []
    for read in (theirs.get_workflow_run_status, theirs.get_workflow_run_detail):
        with pytest.raises(ValueError, match=f"^workflow run '{parent.run_id}' not found$"):
            read(parent.run_id)
    with pytest.raises(ValueError, match=f"^run '{parent.run_id}' not found$"):
        theirs.get_workflow_definition_dag(parent.run_id)
    with pytest.raises(RuntimeError, match=f"^parent workflow run not found: {parent.run_id}$"):
        theirs.submit_workflow("etl", 1, dag_bytes, step_metadata, _payloads(DIAMOND), parent_run_id=parent.run_id)
    assert theirs.list_workflow_runs() == []


# Conversions are the binding's, the same on every store.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"version": 2**31}, OverflowError),
        ({"dag_bytes": "text"}, TypeError),
        ({"node_payloads": {"extract": "text"}}, TypeError),
        ({"deferred_node_names": "join"}, TypeError),
        ({"queue_default": ""}, ValueError),
    ],
)
def test_arguments_are_converted_before_anything_is_stored(queue, arguments, error):
    dag_bytes, step_metadata = _serialized(DIAMOND)
    call = {"name": "etl", "version": 1, "dag_bytes": dag_bytes, "step_metadata_json": step_metadata,
            "node_payloads": _payloads(DIAMOND), **arguments}
    with pytest.raises(error):
        queue.submit_workflow(**call)
    assert queue.list_workflow_runs() == [] and queue.list_jobs() == []
