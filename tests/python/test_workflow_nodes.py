"""Node-level workflow operations: recording a step's outcome, fan-out,
deferred jobs and the node state changes of the workflow layer."""

import threading

import pytest

from workflow_records import job_metadata, queue, records  # noqa: F401 - fixtures


def run_together(calls):
    """Runs the calls on threads released at once; their results in order."""
    start = threading.Barrier(len(calls))
    results = [None] * len(calls)
    errors = []

    def call(index, function):
        start.wait()
        try:
            results[index] = function()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=call, args=(i, function)) for i, function in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def test_result_completes_node_and_the_last_one_finishes_the_run(queue, records):
    run = records.add_run()
    first = records.add_step(run, "a")
    second = records.add_step(run, "b")
    assert queue.mark_workflow_node_result(first, True, result_hash="h1") == (run, "a", None)
    node = records.node(run, "a")
    assert (node["status"], node["result_hash"], node["error"]) == ("completed", "h1", None)
    assert node["completed_at"] is not None
    assert records.run(run)["state"] == "running"
    assert queue.mark_workflow_node_result(second, True) == (run, "b", "completed")
    finished = records.run(run)
    assert (finished["state"], finished["error"]) == ("completed", None)
    assert finished["completed_at"] == records.node(run, "b")["completed_at"]


def test_failure_skips_pending_steps_and_fails_the_run(queue, records):
    run = records.add_run()
    failing = records.add_step(run, "a", status="running")
    waiting = records.add_step(run, "b")
    records.add_node(run, "deferred")
    records.add_node(run, "gate", status="ready")
    assert queue.mark_workflow_node_result(failing, False, error="boom") == (run, "a", "failed")
    assert records.node(run, "a")["error"] == "boom"
    assert [records.node(run, name)["status"] for name in ("b", "deferred", "gate")] == ["skipped"] * 3
    assert queue.get_job(waiting).status == "cancelled"
    assert (records.run(run)["state"], records.run(run)["error"]) == ("failed", "boom")


def test_failure_without_cascade_leaves_the_run_open(queue, records):
    run = records.add_run()
    failing = records.add_step(run, "a", status="running")
    waiting = records.add_step(run, "b")
    assert queue.mark_workflow_node_result(failing, False, skip_cascade=True) == (run, "a", None)
    assert records.node(run, "a")["error"] == "failed"
    assert records.node(run, "b")["status"] == "pending"
    assert queue.get_job(waiting).status == "pending"
    # The last step's success finishes the run failed, with the caller's error (none).
    assert queue.mark_workflow_node_result(waiting, True) == (run, "b", "failed")
    assert (records.run(run)["state"], records.run(run)["error"]) == ("failed", None)


# What a report must not change: a node already settled, another job's node,
# and jobs that are no workflow jobs.
@pytest.mark.parametrize("case", ["completed", "failed", "skipped", "cache_hit", "other job", "repeated",
                                  "missing node", "no metadata", "not json", "number as node name"])
def test_result_that_changes_nothing(queue, records, case):
    run = records.add_run()
    records.add_step(run, "open")
    job = records.add_step(run, "a", status=case if case in ("completed", "failed", "skipped", "cache_hit")
                           else "running")
    if case == "other job":
        job = queue.enqueue("step", b"", metadata=job_metadata(run, "a")).id
    elif case == "repeated":
        assert queue.mark_workflow_node_result(job, True, result_hash="first") == (run, "a", None)
    elif case == "missing node":
        job = queue.enqueue("step", b"", metadata=job_metadata(run, "nowhere")).id
    elif case in ("no metadata", "not json", "number as node name"):
        metadata = {"no metadata": None, "not json": "{workflow",
                    "number as node name": f'{{"workflow_run_id":"{run}","workflow_node_name":7}}'}[case]
        job = queue.enqueue("step", b"", metadata=metadata).id
    before = (records.node(run, "a"), records.run(run))
    assert queue.mark_workflow_node_result(job, False, error="late") is None
    assert (records.node(run, "a"), records.run(run)) == before
    assert records.node(run, "open")["status"] == "pending"


def test_result_of_an_unknown_job_is_refused(queue, records):
    with pytest.raises(ValueError, match="^job 'no-such-job' not found$"):
        queue.mark_workflow_node_result("no-such-job", True)


def test_job_that_finishes_before_its_node_is_stamped_is_taken(queue, records):
    run = records.add_run()
    records.add_node(run, "child")
    job = queue.enqueue("step", b"", metadata=job_metadata(run, "child")).id
    assert queue.mark_workflow_node_result(job, True) == (run, "child", "completed")
    assert (records.node(run, "child")["job_id"], records.node(run, "child")["status"]) == (job, "completed")


@pytest.mark.parametrize("outcomes, state", [((True, True), "completed"), ((True, False), "failed")])
def test_last_two_siblings_reported_at_once_finish_the_run_once(queue, records, outcomes, state):
    for _ in range(10):
        run = records.add_run()
        jobs = [records.add_step(run, name, status="running") for name in ("a", "b")]
        results = run_together([lambda job=job, ok=ok: queue.mark_workflow_node_result(job, ok, skip_cascade=True)
                                for job, ok in zip(jobs, outcomes)])
        assert sorted(result[2] or "" for result in results) == ["", state]
        assert records.run(run)["state"] == state


def child_names(count):
    return [f"fan[{i}]" for i in range(count)]


def expand(queue, run, names, parent="fan"):
    return queue.expand_fan_out(run, parent, names, [str(i).encode() for i in range(len(names))], "child", "work",
                                2, 5000, 3)


def test_fan_out_of_200_children_is_settled_exactly_once(queue, records):
    run = records.add_run()
    records.add_node(run, "fan", status="ready")
    names = child_names(200)
    job_ids = expand(queue, run, names)
    assert len(set(job_ids)) == 200
    parent = records.node(run, "fan")
    assert (parent["status"], parent["fan_out_count"]) == ("running", 200)
    assert records.node_names(run) == sorted(["fan", *names])
    for index in (0, 199):
        job = queue.get_job(job_ids[index])
        assert records.node(run, names[index])["job_id"] == job.id
        assert (job.task_name, job.queue, job.payload_bytes, job.max_retries, job.priority, job.timeout_ms) == \
            ("child", "work", str(index).encode(), 2, 3, 5000)
        assert job.metadata == job_metadata(run, names[index])

    with pytest.raises(RuntimeError, match=f"^fan-out node 'fan' of workflow run {run} cannot be expanded: "
                                           "it is running$"):
        expand(queue, run, child_names(3))
    assert queue.stats()["pending"] == 200

    for i, job in enumerate(job_ids[:-1]):
        queue.mark_workflow_node_result(job, i != 7, skip_cascade=True)
    assert queue.check_fan_out_completion(run, "fan") is None
    queue.mark_workflow_node_result(job_ids[-1], True)
    results = run_together([lambda: queue.check_fan_out_completion(run, "fan")] * 8)
    # The store lists the children in an order of its own.
    settled = [(ok, sorted(ids)) for ok, ids in filter(None, results)]
    assert settled == [(False, sorted(job_ids))]
    parent = records.node(run, "fan")
    assert (parent["status"], parent["error"]) == ("failed", "fan-out child failed")
    assert queue.check_fan_out_completion(run, "fan") is None


def test_expansions_at_once_claim_the_parent_once(queue, records):
    run = records.add_run()
    records.add_node(run, "fan")

    def attempt(prefix):
        try:
            return expand(queue, run, [f"fan[{prefix}{i}]" for i in range(50)])
        except RuntimeError as error:
            return str(error)

    results = run_together([lambda: attempt("a"), lambda: attempt("b")])
    expanded = [result for result in results if isinstance(result, list)]
    assert len(expanded) == 1 and len(expanded[0]) == 50
    assert [result for result in results if isinstance(result, str)] == \
        [f"fan-out node 'fan' of workflow run {run} cannot be expanded: it is running"]
    assert queue.stats()["pending"] == 50
    assert len(records.node_names(run)) == 51


def test_fan_out_settles_as_succeeded_over_skipped_and_cached_children(queue, records):
    run = records.add_run()
    records.add_node(run, "fan", status="running")
    job = records.add_step(run, "fan[0]", status="completed")
    records.add_node(run, "fan[1]", status="skipped")
    records.add_node(run, "fan[2]", status="cache_hit")
    records.add_node(run, "fanfare", status="running")
    assert queue.check_fan_out_completion(run, "fan") == (True, [job])
    assert records.node(run, "fan")["status"] == "completed"


def test_empty_fan_out_completes_the_parent(queue, records):
    run = records.add_run()
    records.add_node(run, "fan")
    assert expand(queue, run, []) == []
    parent = records.node(run, "fan")
    assert (parent["status"], parent["fan_out_count"]) == ("completed", 0)
    assert parent["completed_at"] is not None
    assert queue.check_fan_out_completion(run, "fan") is None


@pytest.mark.parametrize("names, payloads, message", [
    (["a"], [], "^child_names and child_payloads must have the same length$"),
    ([], [b""], "^child_names and child_payloads must have the same length$"),
    (child_names(10001), [b""] * 10001, "^fan-out of 10001 children exceeds the limit of 10000$"),
])
def test_fan_out_arguments_are_checked_before_storage(queue, records, store, names, payloads, message):
    before = store.snapshot()
    with pytest.raises(ValueError, match=message):
        queue.expand_fan_out("no-such-run", "fan", names, payloads, "child", "work", 0, 0, 0)
    assert store.snapshot() == before


def test_fan_out_naming_a_child_twice_is_refused_and_leaves_the_parent_expandable(queue, records, store):
    run = records.add_run()
    records.add_node(run, "fan")
    before = store.snapshot()
    with pytest.raises(ValueError, match=r"^child name 'fan\[1\]' is given twice$"):
        expand(queue, run, ["fan[0]", "fan[1]", "fan[2]", "fan[1]"])
    assert store.snapshot() == before
    assert len(expand(queue, run, child_names(3))) == 3
    assert records.node(run, "fan")["fan_out_count"] == 3


def test_fan_out_limit_is_inclusive(queue, records):
    run = records.add_run()
    records.add_node(run, "fan")
    assert len(expand(queue, run, child_names(10000))) == 10000


@pytest.mark.parametrize("case, message", [
    ("missing run", "^workflow run not found: {run}$"),
    ("missing parent", "^node 'fan' not found in workflow run {run}$"),
    ("completed parent", "^fan-out node 'fan' of workflow run {run} cannot be expanded: it is completed$"),
])
def test_fan_out_that_cannot_start_enqueues_nothing(queue, records, case, message):
    run = records.add_run()
    if case == "completed parent":
        records.add_node(run, "fan", status="completed")
    target = "no-such-run" if case == "missing run" else run
    with pytest.raises(RuntimeError, match=message.format(run=target)):
        expand(queue, target, child_names(2))
    assert queue.stats()["pending"] == 0
    assert records.node_names(run) == (["fan"] if case == "completed parent" else [])


def test_deferred_job_is_created_for_a_pending_node(queue, records):
    run = records.add_run()
    records.add_node(run, "late")
    job_id = queue.create_deferred_job(run, "late", b"in", "collect", "work", 1, 100, 4)
    job = queue.get_job(job_id)
    assert (job.task_name, job.queue, job.payload_bytes, job.metadata) == ("collect", "work", b"in", job_metadata(run, "late"))
    node = records.node(run, "late")
    assert (node["job_id"], node["status"]) == (job_id, "pending")
    assert queue.mark_workflow_node_result(job_id, True) == (run, "late", "completed")


@pytest.mark.parametrize("run_state, node_status, has_job, message", [
    (None, None, False, "^workflow run not found: {run}$"),
    ("cancelled", "pending", False, "^workflow run {run} is cancelled: no job is created for it$"),
    ("completed", "pending", False, "^workflow run {run} is completed: no job is created for it$"),
    ("running", None, False, "^node 'late' not found in workflow run {run}$"),
    ("running", "pending", True, "^node 'late' of workflow run {run} already has job "),
    ("paused", "skipped", False, "^node 'late' of workflow run {run} is skipped, not pending$"),
])
def test_deferred_job_is_refused_before_anything_is_stored(queue, records, run_state, node_status, has_job,
                                                           message):
    run = records.add_run(state=run_state) if run_state else "no-such-run"
    if node_status:
        if has_job:
            records.add_step(run, "late")
        else:
            records.add_node(run, "late", status=node_status)
    pending = queue.stats()["pending"]
    with pytest.raises(RuntimeError, match=message.format(run=run)):
        queue.create_deferred_job(run, "late", b"", "collect", "work", 0, 0, 0)
    assert queue.stats()["pending"] == pending


def test_deferred_jobs_created_at_once_leave_the_node_one_job(queue, records):
    run = records.add_run()
    for attempt in range(5):
        name = f"late{attempt}"
        records.add_node(run, name)

        def create(name=name):
            try:
                return queue.create_deferred_job(run, name, b"", "collect", "work", 0, 0, 0)
            except RuntimeError as error:
                return str(error)

        results = run_together([create] * 8)
        created = [result for result in results if not result.startswith("node ")]
        assert len(created) == 1
        assert all(result.startswith(f"node '{name}' of workflow run {run} already has job ")
                   for result in results if result not in created)
        assert records.node(run, name)["job_id"] == created[0]
    pending = {job.id for job in queue.list_jobs(status="pending", limit=100)}
    assert pending == {records.node(run, f"late{attempt}")["job_id"] for attempt in range(5)}


def test_node_state_changes(queue, records):
    run = records.add_run()
    for name in ("approved", "rejected", "refused", "failing", "sub", "gate", "undo", "undone", "stuck"):
        waits = name in ("sub", "approved", "rejected", "refused")
        records.add_node(run, name, status="waiting_approval" if waits else "completed")
    queue.resolve_workflow_gate(run, "approved", True, error="ignored")
    queue.resolve_workflow_gate(run, "rejected", False)
    queue.resolve_workflow_gate(run, "refused", False, error="no budget")
    queue.fail_workflow_node(run, "failing", "compile error")
    queue.set_workflow_node_running(run, "sub")
    queue.set_workflow_node_waiting_approval(run, "gate")
    queue.set_workflow_node_compensation_job(run, "undo", "job-9", 11)
    queue.set_workflow_node_compensated(run, "undone", 22)
    queue.set_workflow_node_compensation_failed(run, "stuck", "undo failed", 33)
    fields = ["status", "error", "compensation_job_id", "compensation_started_at", "compensation_completed_at",
              "compensation_error"]
    got = {name: tuple(records.node(run, name)[field] for field in fields)
           for name in ("approved", "rejected", "refused", "failing", "gate", "undo", "undone", "stuck")}
    assert got == {
        "approved": ("completed", None, None, None, None, None),
        "rejected": ("failed", "rejected", None, None, None, None),
        "refused": ("failed", "no budget", None, None, None, None),
        "failing": ("failed", "compile error", None, None, None, None),
        "gate": ("waiting_approval", None, None, None, None, None),
        "undo": ("compensating", None, "job-9", 11, None, None),
        "undone": ("compensated", None, None, None, 22, None),
        "stuck": ("compensation_failed", None, None, None, 33, "undo failed"),
    }
    sub = records.node(run, "sub")
    assert sub["status"] == "running" and sub["started_at"] is not None
    with pytest.raises(RuntimeError, match=f"^node 'nowhere' not found in workflow run {run}$"):
        queue.fail_workflow_node(run, "nowhere", "x")


def test_skip_cancels_the_nodes_pending_job(queue, records):
    run = records.add_run()
    job = records.add_step(run, "a")
    records.add_node(run, "b", status="running")
    queue.skip_workflow_node(run, "a")
    queue.skip_workflow_node(run, "b")
    queue.skip_workflow_node(run, "nowhere")
    assert [records.node(run, name)["status"] for name in ("a", "b")] == ["skipped", "skipped"]
    assert records.node(run, "nowhere") is None
    assert queue.get_job(job).status == "cancelled"
