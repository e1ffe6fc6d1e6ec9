"""Several worker processes on one store, on each backend: no job is lost and none runs twice."""

import subprocess
import sys

import pytest

from differences import differing, unshared
from test_worker_support import child_env, new_ledger, new_queue, reaped, rows

_WORKER = """
import collections, json, os, sqlite3, sys, threading
import drovek

options, ledger_path, enqueued_path, batch = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
queue = drovek.Queue(**options, workers=4, scheduler_poll_interval_ms=10, scheduler_batch_size=batch)

@queue.task(name="record")
def record(n):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger (job_id, n, pid) VALUES (?, ?, ?)",
                       (drovek.current_job().id, n, os.getpid()))
    ledger.close()

def stop_when_nothing_is_left():
    # Jobs finish about in the order they were enqueued, so only the oldest
    # one still open is read again.
    left = collections.deque(open(enqueued_path).read().split())
    while left:
        if queue.get_job(left[0]).status in ("pending", "running"):
            threading.Event().wait(0.1)
        else:
            left.popleft()
    queue.request_shutdown()

threading.Thread(target=stop_when_nothing_is_left, daemon=True).start()
queue.run_worker(drain_timeout_secs=30)
"""


# Batches of 8 claims, and (on Redis) one job a claim from more processes,
# whose claims race each other for every job.
@pytest.mark.parametrize("store, processes, jobs, batch", [
    ("sqlite", 3, 3000, 8),
    ("postgres", 3, 3000, 8),
    ("redis", 3, 3000, 8),
    ("redis", 4, 2000, 1),
], indirect=["store"])
def test_jobs_shared_by_worker_processes_run_exactly_once(store, tmp_path, processes, jobs, batch):
    ledger_path = str(tmp_path / "ledger.db")
    enqueued_path = str(tmp_path / "enqueued.txt")
    # The ledger, a database of the test's own, witnesses every run apart
    # from the queue's storage.
    new_ledger(ledger_path, "job_id TEXT NOT NULL, n INTEGER NOT NULL, pid INTEGER NOT NULL")

    queue = new_queue(store)

    @queue.task(name="record")
    def record(n):
        pass

    enqueued = []
    for start in range(0, jobs, 500):
        enqueued += [job.id for job in record.map([(n,) for n in range(start, start + 500)])]
    with open(enqueued_path, "w") as listing:
        listing.write("\n".join(enqueued))

    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", _WORKER, store.to_json(), ledger_path, enqueued_path,
                          str(batch)],
                         env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(processes)
    ]
    with reaped(workers):
        for worker in workers:
            _, errors = worker.communicate(timeout=300)
            assert worker.returncode == 0, errors

    recorded = rows(ledger_path, "SELECT job_id, pid FROM ledger")
    assert len(recorded) == jobs
    assert unshared((job_id for job_id, _ in recorded), enqueued) == ({}, {})
    # The processes did share the work, so their claims raced.
    assert len({pid for _, pid in recorded} & {worker.pid for worker in workers}) >= 2
    finished = [queue.get_job(job_id) for job_id in enqueued]
    assert differing({job.id: (job.status, job.retry_count) for job in finished},
                     dict.fromkeys(enqueued, ("complete", 0))) == {}
    # No queue method counts live jobs.
    assert (store.live_jobs(), store.execution_claims()) == (0, [])
