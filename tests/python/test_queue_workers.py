"""The worker registry from Python: heartbeats with the reaper election, status changes and the listing."""

import inspect
import time

import pytest

from drovek import _drovek

WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
               "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version"]


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def now_ms():
    return time.time_ns() // 1_000_000


def worker_ids(queue):
    return sorted(worker["worker_id"] for worker in queue.list_workers())


@pytest.mark.parametrize("name, signature, doc", [
    ("worker_heartbeat", "(self, /, worker_id, resource_health=None)",
     "Update the heartbeat for a running worker. Called from Python every 5s.\n"
     "Returns a list of worker IDs that were reaped as dead.\n\n"
     "Only the elected reaper sweeps: every worker running this every 5s makes\n"
     "the dead-worker scan O(N) per cluster, and each returns the same dead ids\n"
     "so a `WORKER_OFFLINE` webhook fires N times per death. A non-leader\n"
     "returns an empty list and emits nothing."),
    ("set_worker_status", "(self, /, worker_id, status)",
     "Update the status of a worker. An unrecognized status is a caller error \u2014\n"
     "coercing it would silently un-drain a worker."),
    ("list_workers", "(self, /)", "List all registered workers."),
])
def test_signatures_and_docs(name, signature, doc):
    method = getattr(_drovek.PyQueue, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_listing_returns_every_column_as_stored(queue, store):
    store.add_worker(worker_id="full", last_heartbeat=2000, queues="default,mail", status="active",
                     tags='{"zone": "a"}', resources='["gpu"]', resource_health='{"gpu":"ok"}', threads=8,
                     started_at=1000, hostname="host-1", pid=4242, pool_type="thread", sdk="python", sdk_version="3.12")
    store.add_worker(worker_id="bare", last_heartbeat=3000, queues="default", status="draining", threads=1)
    workers = sorted(queue.list_workers(), key=lambda worker: worker["worker_id"])
    assert [list(worker) for worker in workers] == [WORKER_KEYS, WORKER_KEYS]
    assert workers == [
        dict(worker_id="bare", last_heartbeat=3000, queues="default", status="draining", tags=None, resources=None,
             resource_health=None, threads=1, started_at=None, hostname=None, pid=None, pool_type=None, sdk=None,
             sdk_version=None),
        dict(worker_id="full", last_heartbeat=2000, queues="default,mail", status="active", tags='{"zone": "a"}',
             resources='["gpu"]', resource_health='{"gpu":"ok"}', threads=8, started_at=1000, hostname="host-1",
             pid=4242, pool_type="thread", sdk="python", sdk_version="3.12"),
    ]


def test_status_accepts_exactly_active_and_draining(queue):
    queue.worker_heartbeat("w")
    for status in ["Draining", "DRAINING", "paused", "", " active"]:
        with pytest.raises(ValueError) as raised:
            queue.set_worker_status("w", status)
        assert str(raised.value) == f"unknown worker status '{status}' (expected 'active' or 'draining')"
        assert queue.list_workers()[0]["status"] == "active"
    queue.set_worker_status("w", "draining")
    assert queue.list_workers()[0]["status"] == "draining"
    queue.set_worker_status("w", "active")
    assert queue.list_workers()[0]["status"] == "active"
    queue.set_worker_status("never-registered", "draining")
    assert worker_ids(queue) == ["w"]
    with pytest.raises(TypeError):
        queue.set_worker_status("w", None)


def test_heartbeat_stamps_health_and_only_the_reaper_reports_the_dead(queue, store):
    before = now_ms()
    assert queue.worker_heartbeat("a", '{"cpu": 0.5}') == []
    [row] = queue.list_workers()
    assert row["last_heartbeat"] >= before
    assert row["resource_health"] == '{"cpu": 0.5}'
    assert queue.get_lock_info("drovek:reaper")["owner_id"] == "a"

    assert queue.worker_heartbeat("b") == []
    for dead in ["gone-1", "gone-2"]:
        assert queue.worker_heartbeat(dead) == []
        store.set_worker(dead, last_heartbeat=now_ms() - 31_000)
    # Another worker's beat finds the dead but leaves them to the holder,
    # which removes them and reports each once.
    assert queue.worker_heartbeat("b") == []
    assert worker_ids(queue) == ["a", "b", "gone-1", "gone-2"]
    assert sorted(queue.worker_heartbeat("a")) == ["gone-1", "gone-2"]
    assert worker_ids(queue) == ["a", "b"]
    assert queue.worker_heartbeat("a") == []
    # A beat without a report clears the earlier one.
    assert all(worker["resource_health"] is None for worker in queue.list_workers())


def test_a_lapsed_reaper_lock_passes_to_the_next_heartbeat(queue, store):
    assert queue.worker_heartbeat("a") == []
    queue.worker_heartbeat("gone")
    store.set_worker("gone", last_heartbeat=now_ms() - 31_000)
    store.lapse_lock("drovek:reaper")
    assert queue.worker_heartbeat("b") == ["gone"]
    assert queue.get_lock_info("drovek:reaper")["owner_id"] == "b"
    assert queue.worker_heartbeat("a") == []
