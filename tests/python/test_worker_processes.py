"""Several worker processes on one store, on each backend: no job is lost and none runs twice."""

import subprocess
import sys

from test_worker_support import child_env, new_ledger, new_queue, rows

JOBS = 3000
PROCESSES = 3

_WORKER = """
import collections, json, sqlite3, sys, threading
import drovek

options, ledger_path, enqueued_path = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
queue = drovek.Queue(**options, workers=4, scheduler_poll_interval_ms=10, scheduler_batch_size=8)

@queue.task(name="record")
def record(n):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger (job_id, n) VALUES (?, ?)", (drovek.current_job().id, n))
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


def test_jobs_shared_by_worker_processes_run_exactly_once(store, tmp_path):
    ledger_path = str(tmp_path / "ledger.db")
    enqueued_path = str(tmp_path / "enqueued.txt")
    # The ledger, a database of the test's own, witnesses every run apart
    # from the queue's storage.
    new_ledger(ledger_path)

    queue = new_queue(store)

    @queue.task(name="record")
    def record(n):
        pass

    enqueued = []
    for start in range(0, JOBS, 500):
        enqueued += [job.id for job in record.map([(n,) for n in range(start, start + 500)])]
    with open(enqueued_path, "w") as listing:
        listing.write("\n".join(enqueued))

    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", _WORKER, store.to_json(), ledger_path, enqueued_path],
                         env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(PROCESSES)
    ]
    for worker in workers:
        _, errors = worker.communicate(timeout=300)
        assert worker.returncode == 0, errors

    recorded = [job_id for (job_id,) in rows(ledger_path, "SELECT job_id FROM ledger")]
    assert len(recorded) == JOBS
    assert sorted(recorded) == sorted(enqueued)
    assert [queue.get_job(job_id).status for job_id in enqueued] == ["complete"] * JOBS
    # No queue method counts live jobs: a finished job left among them, or a stray one, shows only in the store.
    assert store.active_job_count() == 0
