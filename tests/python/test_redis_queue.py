"""A queue on Redis: opening it, and the methods whose store is not built there yet."""

import collections
import os
import threading

import pytest
import redis

import drovek
from drovek import _drovek
from store_access import REDIS_PREFIX, pending_key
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
    assert str(raised.value) == "could not open Redis redis://127.0.0.1:1/0: Redis connection error: Connection refused"


def test_migrating_a_redis_store_applies_nothing_and_says_it_has_no_schema(redis_url):
    queue = _drovek.PyQueue(backend="redis", db_url=redis_url, auto_migrate=False)
    assert queue.is_migrated() is True
    assert queue.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}


def test_a_store_that_kept_a_queues_jobs_in_one_pending_set_runs_each_namespaces_jobs(redis_url):
    """A store written while a queue's pending jobs of every namespace shared
    one set: opened again, its namespaces' workers run their own jobs, each
    once, and a worker of no namespace runs only the job that has none."""
    ran = []

    def open_queue(namespace=None):
        queue = drovek.Queue(backend="redis", db_url=redis_url, workers=2, scheduler_poll_interval_ms=10,
                             namespace=namespace)

        @queue.task(name="note")
        def note(text):
            ran.append(text)

        return queue, note

    writer = {namespace: open_queue(namespace) for namespace in ("a", "b", None)}
    jobs = {namespace: [note.delay(f"{namespace}{i}") for i in range(3)]
            for namespace, (_, note) in writer.items()}
    client = redis.Redis.from_url(redis_url)
    for namespace in ("a", "b"):
        for job in jobs[namespace]:
            record = {"queue": job.queue, "namespace": namespace}
            score = client.zscore(pending_key(record), job.id)
            assert score is not None
            client.zadd(pending_key({"queue": job.queue}), {job.id: score})
            client.zrem(pending_key(record), job.id)
    client.delete(f"{REDIS_PREFIX}jobs:pending_split")
    client.close()

    for namespace, count in (("a", 3), (None, 6), ("b", 9)):
        queue, _ = open_queue(namespace)
        with running_worker(queue):
            for job in jobs[namespace]:
                wait_for_status(queue, job.id, "complete")
        assert len(ran) == count
    assert sorted(ran) == sorted(f"{namespace}{i}" for namespace in ("a", "b", "None") for i in range(3))
    for namespace, (queue, _) in writer.items():
        assert [queue.get_job(job.id).status for job in jobs[namespace]] == ["complete"] * 3


def test_counts_are_read_in_one_look_while_another_namespace_is_busy(redis_url):
    busy = drovek.Queue(backend="redis", db_url=redis_url, namespace="busy")
    steady = drovek.Queue(backend="redis", db_url=redis_url, namespace="steady")
    whole = drovek.Queue(backend="redis", db_url=redis_url)
    # Stored later, the busy jobs come before the steady ones in the store's
    # order of jobs, newest first: each one that leaves moves the place of
    # every steady job.
    steady.enqueue_batch(["t"] * 1000, [b""] * 1000)
    busy_ids = [job.id for job in busy.enqueue_batch(["t"] * 3000, [b""] * 3000)]
    standing = {"pending": 1000, "running": 0, "completed": 0, "failed": 0, "dead": 0, "cancelled": 0}
    looked = threading.Event()
    answers = []

    def cancel_busy_jobs():
        for job_id in busy_ids:
            if looked.is_set():
                break
            answers.append(busy.cancel_job(job_id))

    canceller = threading.Thread(target=cancel_busy_jobs)
    canceller.start()
    looks = collections.Counter()
    try:
        for _ in range(10):
            looks[str(steady.stats())] += 1
            looks[str(steady.stats_by_queue("default"))] += 1
            looks[str(steady.stats_all_queues()["default"])] += 1
            # Each cancel moves a job from one count to the other at once.
            counts = whole.stats()
            looks[f"busy and steady: {counts['pending'] + counts['cancelled']}"] += 1
    finally:
        looked.set()
        canceller.join()
    assert answers and all(answers)
    assert set(looks) == {str(standing), "busy and steady: 4000"}, looks
