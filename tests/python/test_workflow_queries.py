"""Reading workflow runs back, on every store: listings by offset and by
keyset cursor, their filters and argument checks, and unknown runs."""

import json

import pytest

from workflow_records import queue  # noqa: F401 - a fixture

EMPTY_GRAPH = json.dumps({"nodes": [], "edges": []}).encode()


def _date_run(store, run_id, created_at):
    """Gives a run the creation instant a case needs: the engine reads the clock."""
    if store.backend != "redis":
        store.execute("UPDATE workflow_runs SET created_at = ? WHERE id = ?", (created_at, run_id))
        return
    client = store.redis()
    client.hset(f"drovek:wf:run:{run_id}", "created_at", created_at)
    for index in client.scan_iter(match="drovek:wf:runs:*", count=1000):
        if client.type(index) == b"zset" and client.zscore(index, run_id) is not None:
            client.zadd(index, {run_id: created_at})


@pytest.fixture
def five_runs(store, queue):
    """Five runs, three of "etl" and two of "other", three of them created
    at one instant: ids, newest first by (created_at, id)."""
    runs = []
    for name, created_at in [("etl", 1000), ("etl", 2000), ("other", 2000), ("etl", 2000), ("other", 3000)]:
        handle = queue.submit_workflow(name, 1, EMPTY_GRAPH, "{}", {})
        _date_run(store, handle.run_id, created_at)
        runs.append((created_at, handle.run_id, name))
    return sorted(runs, reverse=True)


def _walk(queue, limit, **filters):
    pages, after = [], None
    for _ in range(10):
        runs, cursor = queue.list_workflow_runs_after(limit=limit, after=after, **filters)
        pages.append((runs, cursor))
        if cursor is None:
            return pages
        after = cursor
    raise AssertionError("the pages never ended")


def test_keyset_pages_hold_every_run_once_in_order(queue, five_runs):
    expected = [run_id for _, run_id, _ in five_runs]
    pages = _walk(queue, 2)
    assert [len(runs) for runs, _ in pages] == [2, 2, 1]
    assert [run.id for runs, _ in pages for run in runs] == expected
    for runs, cursor in pages[:2]:
        assert cursor == f"{runs[-1].created_at}:{runs[-1].id}"
    # A page that ends at the last run still carries a cursor; the next is empty.
    pages = _walk(queue, 5)
    assert [(len(runs), cursor is None) for runs, cursor in pages] == [(5, False), (0, True)]
    # The offset listing keeps the same order.
    assert [run.id for run in queue.list_workflow_runs(limit=2, offset=2)] == expected[2:4]
    assert [run.id for runs, _ in _walk(queue, 1, definition_name="other") for run in runs] == [
        run_id for _, run_id, name in five_runs if name == "other"]


def test_listing_filters_and_clamps(queue, five_runs):
    newest = five_runs[0][1]
    cases = [
        ({"limit": 0}, [newest]),
        ({"limit": -3}, [newest]),
        ({"limit": 10000}, [run_id for _, run_id, _ in five_runs]),
        ({"offset": -5, "limit": 1}, [newest]),
        ({"state": "running"}, [run_id for _, run_id, _ in five_runs]),
        ({"state": "completed"}, []),
        ({"definition_name": "etl", "state": "running"}, [run_id for _, run_id, name in five_runs if name == "etl"]),
        ({"definition_name": "nothing"}, []),
    ]
    for arguments, expected in cases:
        assert [run.id for run in queue.list_workflow_runs(**arguments)] == expected, arguments
    [run] = queue.list_workflow_runs(limit=1)
    assert repr(run) == f"PyWorkflowRun(id='{run.id}', state='running')"
    assert (run.params, run.created_at) == (None, five_runs[0][0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q: q.list_workflow_runs(state="bogus"), "invalid workflow state: bogus"),
        (lambda q: q.list_workflow_runs(state="Completed"), "invalid workflow state: Completed"),
        # The state is checked before the cursor.
        (lambda q: q.list_workflow_runs_after(state="", after="abc"), "invalid workflow state: "),
        (lambda q: q.list_workflow_runs_after(after="12:"), "invalid cursor: 12:"),
        (lambda q: q.list_workflow_runs_after(after="abc"), "invalid cursor: abc"),
        (lambda q: q.list_workflow_runs_after(after="-5:x"), "invalid cursor: -5:x"),
        (lambda q: q.get_workflow_run_status("missing"), "workflow run 'missing' not found"),
        (lambda q: q.get_workflow_run_detail("missing"), "workflow run 'missing' not found"),
        (lambda q: q.get_workflow_definition_dag("missing"), "run 'missing' not found"),
    ],
)
def test_refused_arguments_and_unknown_runs(queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


def test_unknown_runs_have_no_children_and_no_nodes(queue):
    assert queue.get_child_workflow_runs("missing") == []
    assert queue.get_base_run_node_data("missing") == []
    assert queue.list_workflow_runs_after() == ([], None)
