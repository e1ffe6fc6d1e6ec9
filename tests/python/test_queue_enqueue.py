"""Enqueueing: defaults, unit conversions, refusals, batches and the job snapshot."""

import math
import time

import pytest

from drovek import _drovek

INT64_MAX = 2**63 - 1


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options, default_priority=4, default_retry=6, default_timeout=7)


def _stored(store, job_id):
    # A job's expiry and result lifetime are stored but read by no queue method.
    return store.job_fields(job_id, "expires_at", "result_ttl_ms")


def _now_ms():
    return time.time_ns() // 1_000_000


def test_defaults_come_from_the_queue(queue, store):
    before = _now_ms()
    job = queue.enqueue("t", b"")
    after = _now_ms()
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("default", 4, 6, 7000)
    assert (job.payload_bytes, job.unique_key, job.metadata, job.notes, job.namespace) == (b"", None, None, None, None)
    assert before <= job.scheduled_at <= after
    assert _stored(store, job.id) == (None, None)


def test_round_trip_through_get_job_keeps_every_attribute(store):
    queue = _drovek.PyQueue(**store.options, namespace="ns")
    job = queue.enqueue(
        "send_mail", b"\x00payload", queue="mail", priority=-3, max_retries=2, timeout=9,
        unique_key="k1", metadata='{"m": 1}', notes='{"n": 2}',
    )
    fetched = queue.get_job(job.id)
    attributes = ["id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at",
                  "scheduled_at", "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress",
                  "metadata", "notes", "namespace", "status", "payload_bytes", "result_bytes"]
    assert {a: getattr(fetched, a) for a in attributes} == {a: getattr(job, a) for a in attributes}
    assert (fetched.queue, fetched.task_name, fetched.priority, fetched.retry_count, fetched.max_retries) == (
        "mail", "send_mail", -3, 0, 2)
    assert (fetched.timeout_ms, fetched.unique_key, fetched.metadata, fetched.notes, fetched.namespace) == (
        9000, "k1", '{"m": 1}', '{"n": 2}', "ns")
    assert (fetched.started_at, fetched.completed_at, fetched.error, fetched.progress, fetched.result_bytes) == (
        None, None, None, None, None)
    assert (fetched.status, fetched.payload_bytes) == ("pending", b"\x00payload")
    assert len(fetched.id) == 36 and fetched.id[14] == "7"
    assert repr(fetched) == f"PyJob(id={job.id}, task=send_mail, status=pending, priority=-3)"
    with pytest.raises(AttributeError):
        fetched.priority = 1


def test_delay_expiry_and_result_ttl_in_milliseconds(queue, store):
    # Both instants come from one reading of now, so their difference is exact;
    # fractions of a millisecond are cut toward zero.
    job = queue.enqueue("t", b"", delay_seconds=60.0019, expires=10.0009, result_ttl=-5)
    expires_at, result_ttl_ms = _stored(store, job.id)
    assert job.scheduled_at - expires_at == 50_001
    assert result_ttl_ms == -5000
    negative_zero = queue.enqueue("t", b"", delay_seconds=-0.0)
    assert abs(negative_zero.scheduled_at - negative_zero.created_at) < 1000


# Refused before storage is reached: SQLite alone shows it (the batch
# refusals below check on each backend that nothing was stored).
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
@pytest.mark.parametrize("argument", ["delay_seconds", "expires"])
@pytest.mark.parametrize(
    "value, suffix",
    [
        (-1, " must be a finite non-negative number"),
        (math.nan, " must be a finite non-negative number"),
        (math.inf, " must be a finite non-negative number"),
        (-math.inf, " must be a finite non-negative number"),
        (1e300, " too large"),
        (9223372036854776.0, " too large, would overflow"),
    ],
)
def test_refused_seconds(queue, store, argument, value, suffix):
    before = store.snapshot()
    with pytest.raises(ValueError) as caught:
        queue.enqueue("t", b"", **{argument: value})
    assert str(caught.value) == argument + suffix
    assert queue.enqueue_batch([], []) == []
    assert store.snapshot() == before


def test_timeout_and_result_ttl_overflow(queue, store):
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        queue.enqueue("t", b"", timeout=9223372036854776)
    with pytest.raises(ValueError, match="^result_ttl too large, would overflow$"):
        queue.enqueue("t", b"", result_ttl=-9223372036854776)
    huge_default = _drovek.PyQueue(**store.options, default_timeout=9223372036854776)
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        huge_default.enqueue("t", b"")
    assert huge_default.enqueue("t", b"", timeout=1).timeout_ms == 1000


def test_unique_key_returns_the_active_holder(queue):
    first = queue.enqueue("t", b"1", unique_key="only")
    second = queue.enqueue("t", b"2", unique_key="only")
    assert second.id == first.id and second.payload_bytes == b"1"


def test_dependencies(queue):
    parent = queue.enqueue("t", b"")
    child = queue.enqueue("t", b"", depends_on=[parent.id])
    assert child.status == "pending"
    with pytest.raises(RuntimeError, match="^dependency not found: dependency not found or already dead/cancelled$"):
        queue.enqueue("t", b"", depends_on=["no-such-job"])


def test_batch_defaults_per_entry_and_lenient_seconds(queue, store):
    before = _now_ms()
    jobs = queue.enqueue_batch(
        ["a", "b", "c", "d"],
        [b"1", b"2", bytearray(b"3"), memoryview(b"\x04")],
        queues=["q1"],
        priorities=[5, None],
        max_retries_list=[None, 1],
        delay_seconds_list=[-1, math.nan, math.inf, 1e300],
        expires_list=[-1, None, 2.5],
        unique_keys=[None, "u"],
        metadata_list=["m"],
        notes_list=[None, None, "n"],
        result_ttl_list=[-5],
    )
    after = _now_ms()
    assert [j.task_name for j in jobs] == ["a", "b", "c", "d"]
    assert [j.payload_bytes for j in jobs] == [b"1", b"2", b"3", b"\x04"]
    assert [j.queue for j in jobs] == ["q1", "default", "default", "default"]
    assert [j.priority for j in jobs] == [5, 4, 4, 4]
    assert [j.max_retries for j in jobs] == [6, 1, 6, 6]
    assert [j.unique_key for j in jobs] == [None, "u", None, None]
    assert [j.metadata for j in jobs] == ["m", None, None, None]
    assert [j.notes for j in jobs] == [None, None, "n", None]
    assert all(before <= j.scheduled_at <= after for j in jobs[:3])
    assert jobs[3].scheduled_at == INT64_MAX
    stored = [_stored(store, j.id) for j in jobs]
    assert [s[0] is None for s in stored] == [True, True, False, True]
    assert stored[2][0] - jobs[2].scheduled_at == 2500
    assert [s[1] for s in stored] == [-5000, None, None, None]


def test_batch_refusals_store_nothing(queue, store):
    before = store.snapshot()
    with pytest.raises(ValueError, match="^task_names and payloads must have the same length$"):
        queue.enqueue_batch(["a", "b", "c"], [b"", b""], timeouts=[9223372036854776])
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        queue.enqueue_batch(["a", "b"], [b"", b""], timeouts=[1, 9223372036854776])
    with pytest.raises(TypeError) as caught:
        queue.enqueue_batch("ab", [b"", b""])
    assert caught.value.__notes__ == ["while processing 'task_names'"]
    assert store.snapshot() == before


def test_a_batch_with_a_held_unique_key_names_its_holder_and_stores_nothing(queue, store):
    held = queue.enqueue("t", b"", unique_key="k")
    before = store.snapshot()
    with pytest.raises(RuntimeError) as caught:
        queue.enqueue_batch(["t", "t"], [b"", b""], unique_keys=[None, "k"])
    assert str(caught.value) == f"unique key 'k' is held by job {held.id}; nothing of the batch was stored"
    assert store.snapshot() == before
