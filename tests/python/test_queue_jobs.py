"""Operations on one job: reads, status texts, cancellation."""

import pytest

from drovek import _drovek


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


STATUS_TEXTS = [(0, "pending"), (1, "running"), (2, "complete"), (3, "failed"), (4, "dead"), (5, "cancelled")]


# A stored number that no status has reads as pending: only SQL can hold one,
# a Redis record names its status.
@pytest.mark.parametrize("store, stored, text", [
    *((backend, stored, text) for backend in ("sqlite", "postgres", "redis") for stored, text in STATUS_TEXTS),
    *((backend, 9, "pending") for backend in ("sqlite", "postgres")),
], indirect=["store"])
def test_status_texts(queue, store, stored, text):
    job = queue.enqueue("t", b"", priority=5)
    store.set_job(job.id, status=stored)
    fetched = queue.get_job(job.id)
    assert fetched.status == text
    assert repr(fetched) == f"PyJob(id={job.id}, task=t, status={text}, priority=5)"
    # The snapshot taken at enqueue does not follow storage.
    assert job.status == "pending"


def test_get_job_of_unknown_id_or_other_namespace_is_none(store):
    plain = _drovek.PyQueue(**store.options)
    scoped = _drovek.PyQueue(**store.options, namespace="a")
    other = _drovek.PyQueue(**store.options, namespace="b")
    job = scoped.enqueue("t", b"")
    unscoped = plain.enqueue("t", b"")
    assert plain.get_job("no-such-id") is None
    assert plain.get_job(job.id).id == job.id
    assert other.get_job(job.id) is None
    assert scoped.get_job(unscoped.id) is None


def test_cancel_job_finds_it_in_the_archive_afterwards(queue):
    job = queue.enqueue("t", b"")
    assert queue.cancel_job(job.id) is True
    assert queue.cancel_job(job.id) is False
    cancelled = queue.get_job(job.id)
    assert cancelled.status == "cancelled"
    assert cancelled.completed_at is not None


def test_request_cancel_only_for_running_jobs(queue, store):
    job = queue.enqueue("t", b"")
    assert queue.request_cancel(job.id) is False
    store.set_job(job.id, status=1)
    assert queue.request_cancel(job_id=job.id) is True
    assert queue.request_cancel("no-such-id") is False


def test_request_cancel_reaches_a_running_pool_only_when_storage_agreed(queue, store):
    job = queue.enqueue("t", b"")
    cancelled = []
    _drovek._attach_cancel_listener_for_tests(queue, cancelled.append)
    assert queue.request_cancel(job.id) is False
    assert queue.request_cancel("no-such-id") is False
    assert cancelled == []
    store.set_job(job.id, status=1)
    assert queue.request_cancel(job.id) is True
    assert cancelled == [job.id]


def test_update_progress_bounds_are_checked_before_storage(queue, store):
    job = queue.enqueue("t", b"")
    store.set_job(job.id, status=1)
    for progress in [0, 100]:
        assert queue.update_progress(job.id, progress) is None
        assert queue.get_job(job.id).progress == progress
    for progress in [101, -1]:
        with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
            queue.update_progress(job_id=job.id, progress=progress)
        assert queue.get_job(job.id).progress == 100
    # An unknown id only reaches storage, and its error, when the value is in range.
    with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
        queue.update_progress("no-such-id", 101)
    with pytest.raises(RuntimeError, match="^job not found: "):
        queue.update_progress("no-such-id", 50)
    with pytest.raises(OverflowError) as caught:
        queue.update_progress(job.id, 2**31)
    assert caught.value.__notes__ == ["while processing 'progress'"]


def test_is_cancel_requested_follows_the_stored_flag(store):
    queue = _drovek.PyQueue(**store.options, namespace="a")
    other = _drovek.PyQueue(**store.options, namespace="b")
    job = queue.enqueue("t", b"")
    assert queue.is_cancel_requested(job.id) is False
    store.set_job(job.id, status=1)
    assert queue.request_cancel(job.id) is True
    assert queue.is_cancel_requested(job_id=job.id) is True
    assert other.is_cancel_requested(job.id) is False
    assert queue.is_cancel_requested("no-such-id") is False


def test_dependencies_and_dependents(store):
    queue = _drovek.PyQueue(**store.options, namespace="a")
    other = _drovek.PyQueue(**store.options, namespace="b")
    first = queue.enqueue("t", b"")
    second = queue.enqueue("t", b"")
    child = queue.enqueue("t", b"", depends_on=[first.id, second.id])
    assert queue.get_dependencies(first.id) == []
    assert queue.get_dependents(child.id) == []
    assert sorted(queue.get_dependencies(child.id)) == sorted([first.id, second.id])
    assert queue.get_dependents(first.id) == [child.id]
    assert queue.get_dependents(job_id=second.id) == [child.id]
    assert other.get_dependencies(child.id) == []
    assert other.get_dependents(first.id) == []
