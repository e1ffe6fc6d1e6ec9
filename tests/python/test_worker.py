"""run_worker end to end on SQLite: results, failures, retries, cancellation, registration and shutdown."""

import threading

import pytest

import drovek
from test_worker_support import new_queue, rows, running_worker, wait_for_status, wait_until


def test_job_completes_with_its_result_readable(sqlite_path):
    queue = new_queue(sqlite_path)

    @queue.task()
    def add(a, b, scale=1):
        return (a + b) * scale

    @queue.task()
    def nothing():
        return None

    summed = add.enqueue(args=(2, 3), kwargs={"scale": 10})
    empty = nothing.delay()
    with running_worker(queue):
        done = wait_for_status(queue, summed.id, "complete")
        wait_for_status(queue, empty.id, "complete")
    assert queue.result(summed.id) == 50
    assert done.error is None
    assert queue.get_job(empty.id).result_bytes is None
