"""A queue on Redis: opening it, and the methods whose store is not built there yet."""

import collections
import os

import pytest

import drovek
from drovek import _drovek
from test_worker_support import running_worker, wait_for_status


def test_a_queue_on_redis_stores_and_runs_a_job(redis_url):
    queue = drovek.Queue(backend="redis", db_url=redis_url, workers=2, scheduler_poll_interval_ms=10)

    @queue.task
    def add(a, b):
        return a + b

    job = add.delay(2, 3)
    assert (queue.get_job(job.id).status, queue.stats()["pending"]) == ("pending", 1)
    with running_worker(queue):
        wait_for_status(queue, job.id, "complete")
    assert queue.result(job.id) == 5


def test_jobs_with_a_mebibyte_payload_run_once_each_to_completion(redis_url):
    import redis

    queue = drovek.Queue(backend="redis", db_url=redis_url, workers=2, scheduler_poll_interval_ms=10)
    runs = collections.Counter()

    @queue.task
    def mirror(data):
        runs[data[:1]] += 1
        return data[::-1]

    blobs = [bytes([n]) + os.urandom(1 << 20) for n in range(3)]
    jobs = [mirror.delay(blob) for blob in blobs]
    with running_worker(queue):
        for job in jobs:
            wait_for_status(queue, job.id, "complete")
    assert runs == {blob[:1]: 1 for blob in blobs}
    assert [queue.result(job.id) for job in jobs] == [blob[::-1] for blob in blobs]
    # The bytes live beside the record, which stays small.
    client = redis.Redis.from_url(redis_url)
    try:
        assert all(client.strlen(f"drovek:archived:{job.id}") < 4096 for job in jobs)
    finally:
        client.close()


def test_an_unreachable_server_is_named_at_open():
    with pytest.raises(RuntimeError) as raised:
        drovek.Queue(backend="redis", db_url="redis://127.0.0.1:1/0")
    assert str(raised.value) == "config error: Redis connection error: Connection refused"


def test_migrating_a_redis_store_applies_nothing_and_says_it_has_no_schema(redis_url):
    queue = _drovek.PyQueue(backend="redis", db_url=redis_url, auto_migrate=False)
    assert queue.is_migrated() is True
    assert queue.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
