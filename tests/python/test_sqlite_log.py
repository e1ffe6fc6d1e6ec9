"""The SQLite store's write-ahead log: given back once the store is idle, and a disk it fills up.

A worker process runs the jobs; each run records itself in a ledger, a
database of the test's own, which witnesses how often each task body ran.
"""

import errno
import os
import subprocess
import sys

from differences import unshared
from test_worker_support import child_env, new_ledger, new_queue, reaped, rows, wait_until

FULL = "storage error: database or disk is full (code 13)"

_WORKER = """
import sqlite3, sys, threading
import drovek

queue_path, ledger_path = sys.argv[1], sys.argv[2]
queue = drovek.Queue(db_path=queue_path, workers=4, scheduler_poll_interval_ms=10, scheduler_batch_size=64)
ledgers = threading.local()

@queue.task(name="record")
def record(n):
    if not hasattr(ledgers, "connection"):
        ledgers.connection = sqlite3.connect(ledger_path, timeout=60, isolation_level=None)
        # A witness needs no sync per row: this process outlives no crash the test makes.
        ledgers.connection.execute("PRAGMA synchronous=OFF")
    ledgers.connection.execute("INSERT INTO ledger (job_id, n) VALUES (?, ?)", (drovek.current_job().id, n))

# The test closes our standard input once it has seen every job finish.
threading.Thread(target=lambda: (sys.stdin.read(), queue.request_shutdown()), daemon=True).start()
queue.run_worker(drain_timeout_secs=30)
"""




def _queue_and_ledger(queue_path, ledger_path):
    """The queue and its task `record`, whose runs the worker writes into a
    new ledger beside it (the body here is never run)."""
    new_ledger(ledger_path)
    queue = new_queue(queue_path)
    return queue, queue.task(name="record")(lambda n: None)


def _start_worker(queue_path, ledger_path, cwd):
    return subprocess.Popen([sys.executable, "-P", "-c", _WORKER, queue_path, ledger_path], env=child_env(),
                            cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _stop_worker(worker):
    with reaped([worker]):
        _, errors = worker.communicate(input="", timeout=120)
    assert worker.returncode == 0, errors


def _wait_for_every_run(queue, ledger_path, ids):
    # Twenty thousand runs take seconds; on a machine busy with more than
    # this test, several times as long.
    wait_until(lambda: rows(ledger_path, "SELECT COUNT(*) FROM ledger")[0][0] >= len(ids), "every job to run",
               seconds=300)
    wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in ids), "every job to complete")


def _log_bytes(queue_path):
    try:
        return os.path.getsize(queue_path + "-wal")
    except FileNotFoundError:
        return 0


def test_the_log_of_a_burst_is_given_back_once_the_store_is_idle(tmp_path):
    queue_path = str(tmp_path / "queue.db")
    ledger_path = str(tmp_path / "ledger.db")
    queue, record = _queue_and_ledger(queue_path, ledger_path)

    ids = []
    for start in range(0, 20_000, 2_000):
        ids += [job.id for job in record.map([(n,) for n in range(start, start + 2_000)])]
    burst_log = _log_bytes(queue_path)
    worker = _start_worker(queue_path, ledger_path, str(tmp_path))
    try:
        _wait_for_every_run(queue, ledger_path, ids)
        # Both processes still hold the store open, so no close removes the
        # log: the log is emptied, not left at the megabytes of the burst,
        # once neither has committed for a moment.
        wait_until(lambda: _log_bytes(queue_path) == 0, f"the log of {burst_log} bytes to be emptied")
    finally:
        _stop_worker(worker)

    recorded = [job_id for (job_id,) in rows(ledger_path, "SELECT job_id FROM ledger")]
    assert unshared(recorded, ids) == ({}, {})


def _fill(path):
    """Writes `path` until the volume has no room left."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(descriptor, b"\0" * 4096)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(descriptor)


def test_a_full_disk_costs_only_the_writes_it_refused(tmp_path, mount_tmpfs):
    volume = mount_tmpfs(tmp_path / "volume", "size=4m")
    queue_path = os.path.join(volume, "queue.db")
    ledger_path = str(tmp_path / "ledger.db")
    queue, record = _queue_and_ledger(queue_path, ledger_path)

    # n -> the id of its job, or None when its enqueue (alone or in a batch) raised.
    outcomes = {}

    def enqueue(count):
        numbers = range(len(outcomes), len(outcomes) + count)
        try:
            jobs = [record.enqueue((numbers[0],))] if count == 1 else record.map([(n,) for n in numbers])
        except RuntimeError as error:
            assert str(error) == FULL
            outcomes.update((n, None) for n in numbers)
            return False
        outcomes.update((n, job.id) for n, job in zip(numbers, jobs))
        return True

    assert enqueue(10) and enqueue(1)
    filler = os.path.join(volume, "filler")
    _fill(filler)
    # The log may still have room of its own: enqueue until the disk refuses.
    attempts = 0
    while enqueue(1):
        attempts += 1
        assert attempts < 2_000, "the full volume never refused an enqueue"
    enqueue(10)

    os.remove(filler)
    assert enqueue(10), "the queue did not take jobs again once the disk had room"
    # A producer that goes on at once, one job at a time: on a volume this
    # small the log alone would fill it again long before its checkpoint is
    # due, and then never find the room to be copied back.
    for _ in range(500):
        assert enqueue(1), "the queue stopped taking jobs although the disk had room"

    stored = {n: job_id for n, job_id in outcomes.items() if job_id is not None}
    worker = _start_worker(queue_path, ledger_path, str(tmp_path))
    try:
        _wait_for_every_run(queue, ledger_path, list(stored.values()))
    finally:
        _stop_worker(worker)

    # Each stored job ran once; no job whose enqueue raised was stored, in
    # part or whole, to run.
    recorded = rows(ledger_path, "SELECT n, job_id FROM ledger")
    assert unshared(recorded, stored.items()) == ({}, {})
    assert rows(queue_path, "PRAGMA integrity_check") == [("ok",)]


_SLOW_WORKER = _WORKER.replace("def record(n):\n", "def record(n):\n    __import__('time').sleep(0.02)\n")


def test_a_worker_whose_disk_fills_stores_every_outcome_once_there_is_room(tmp_path, mount_tmpfs):
    volume = mount_tmpfs(tmp_path / "volume", "size=4m")
    queue_path = os.path.join(volume, "queue.db")
    ledger_path = str(tmp_path / "ledger.db")
    queue, record = _queue_and_ledger(queue_path, ledger_path)
    ids = [job.id for job in record.map([(n,) for n in range(400)])]
    ran = lambda: rows(ledger_path, "SELECT COUNT(*) FROM ledger")[0][0]  # noqa: E731

    worker = subprocess.Popen([sys.executable, "-P", "-c", _SLOW_WORKER, queue_path, ledger_path], env=child_env(),
                              cwd=str(tmp_path), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        wait_until(lambda: ran() >= 20, "jobs to start running")
        # Jobs go on finishing while no write finds room: their outcomes, and
        # the claims of the next ones, are refused until the disk has room.
        filler = os.path.join(volume, "filler")
        _fill(filler)
        refused_from = ran()
        wait_until(lambda: ran() >= refused_from + 8, "jobs to finish on the full disk")
        os.remove(filler)
        _wait_for_every_run(queue, ledger_path, ids)
    finally:
        _stop_worker(worker)

    recorded = [job_id for (job_id,) in rows(ledger_path, "SELECT job_id FROM ledger")]
    assert unshared(recorded, ids) == ({}, {})
    assert rows(queue_path, "PRAGMA integrity_check") == [("ok",)]
