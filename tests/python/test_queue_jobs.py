"""Operations on one job: reads, status texts, cancellation."""

import sqlite3

import pytest

from drovek import _drovek


@pytest.fixture
def queue(sqlite_path):
    return _drovek.PyQueue(db_path=sqlite_path)


def _set_status(path, job_id, status):
    with sqlite3.connect(path) as connection:
        connection.execute("UPDATE jobs SET status = ? WHERE id = ?", (status, job_id))
    connection.close()


@pytest.mark.parametrize(
    "stored, text",
    [(0, "pending"), (1, "running"), (2, "complete"), (3, "failed"), (4, "dead"), (5, "cancelled"), (9, "pending")],
)
def test_status_texts(queue, sqlite_path, stored, text):
    job = queue.enqueue("t", b"", priority=5)
    _set_status(sqlite_path, job.id, stored)
    fetched = queue.get_job(job.id)
    assert fetched.status == text
    assert repr(fetched) == f"PyJob(id={job.id}, task=t, status={text}, priority=5)"
    # The snapshot taken at enqueue does not follow storage.
    assert job.status == "pending"


def test_get_job_of_unknown_id_or_other_namespace_is_none(sqlite_path):
    plain = _drovek.PyQueue(db_path=sqlite_path)
    scoped = _drovek.PyQueue(db_path=sqlite_path, namespace="a")
    other = _drovek.PyQueue(db_path=sqlite_path, namespace="b")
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


def test_request_cancel_only_for_running_jobs(queue, sqlite_path):
    job = queue.enqueue("t", b"")
    assert queue.request_cancel(job.id) is False
    _set_status(sqlite_path, job.id, 1)
    assert queue.request_cancel(job_id=job.id) is True
    assert queue.request_cancel("no-such-id") is False
