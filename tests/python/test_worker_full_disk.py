"""A worker whose store's disk fills up while jobs fall due: it backs off
instead of retrying at once, logs a failure once while it repeats, and,
once the disk has room again, runs every job exactly once.

The store lives on a small tmpfs of the test's own; where mounting one is
not permitted the test is skipped with the reason. The worker is held
stopped while the test enqueues and fills the disk, so that neither its
writes nor a slow machine can fill the disk before the test means to.
"""

import os
import signal
import sqlite3
import subprocess
import sys
import time

import cloudpickle
import pytest

from differences import differing
from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, new_queue, rows, wait_until

JOBS = 100
# Long enough for a worker that retried at once to burn a whole core and
# log hundreds of lines; one that backs off does neither.
WATCHED_SECONDS = 3.0
# From the enqueue to the jobs' due time: they fall due on a running worker
# once the disk is full.
DUE_SECONDS = 2

_WORKER = """
import logging, sqlite3, sys
import drovek

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s", stream=sys.stderr)
db_path, ledger_path = sys.argv[1], sys.argv[2]
queue = drovek.Queue(db_path=db_path, workers=2, scheduler_poll_interval_ms=10)

@queue.task(name="note")
def note():
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger VALUES (?, 1)", (drovek.current_job().id,))
    ledger.close()

queue.run_worker(worker_id="on-a-full-disk")
"""


@pytest.fixture
def small_disk(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"a small tmpfs cannot be mounted here: {mounted.stderr.strip() or mounted.returncode}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def frozen_between_writes(worker, db_path):
    """Stops the worker with SIGSTOP at a moment it holds no write lock on
    the store, so that the test's own writes go through while it stays
    stopped."""
    def stopped_unlocked():
        worker.send_signal(signal.SIGSTOP)
        # The signal takes effect a moment later: a lock looked at before
        # could be taken meanwhile.
        wait_until(lambda: process_state(worker.pid) == "T", "the worker to stop")
        store = sqlite3.connect(db_path, timeout=0)
        try:
            store.execute("BEGIN IMMEDIATE")
            store.rollback()
            return True
        except sqlite3.OperationalError:
            worker.send_signal(signal.SIGCONT)
            return False
        finally:
            store.close()
    wait_until(stopped_unlocked, "the worker to be stopped between two writes")


def fill(path):
    """Writes to `path` until the disk has no room left."""
    with open(path, "wb") as filler:
        try:
            while True:
                filler.write(b"\0" * 65536)
                filler.flush()
        except OSError:
            pass


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_state(pid):
    return stat_fields(pid)[0]


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def line_count(path):
    with open(path) as log:
        return sum(1 for _ in log)


def grows(path):
    """Whether a line is added to the file within half a second."""
    before = line_count(path)
    time.sleep(0.5)
    return line_count(path) > before


def test_a_full_disk_leaves_the_worker_quiet_and_loses_nothing(small_disk, tmp_path):
    db_path = str(small_disk / "jobs.db")
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger)
    queue = new_queue(db_path)
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log:
        worker = subprocess.Popen([sys.executable, "-P", "-c", _WORKER, db_path, ledger], env=child_env(),
                                  stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_until(lambda: any(w["worker_id"] == "on-a-full-disk" for w in queue.list_workers()),
                   "the worker to register")
        # Due once the disk is full: the stopped worker writes nothing
        # between the enqueue and the filling, however slow the machine.
        frozen_between_writes(worker, db_path)
        try:
            jobs = [job.id for job in queue.enqueue_batch(["note"] * JOBS, [cloudpickle.dumps(((), None))] * JOBS,
                                                          delay_seconds_list=[DUE_SECONDS] * JOBS)]
            due = time.monotonic() + DUE_SECONDS
            fill(small_disk / "filler")
        finally:
            worker.send_signal(signal.SIGCONT)
        # Watched from the first failures on, once the burst of their lines
        # (one for each job in flight) is written.
        wait_until(lambda: time.monotonic() > due and "database or disk is full" in log_path.read_text()
                   and not grows(log_path), "the jobs to fall due on the full disk")
        lines_before, cpu_before, started = line_count(log_path), cpu_seconds(worker.pid), time.monotonic()
        time.sleep(WATCHED_SECONDS)
        elapsed = time.monotonic() - started
        cpu_share = (cpu_seconds(worker.pid) - cpu_before) / elapsed
        lines = line_count(log_path) - lines_before

        os.remove(small_disk / "filler")
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in jobs),
                   "every job to complete once the disk has room")
    finally:
        worker.kill()
        worker.wait(timeout=DEADLINE_SECONDS)

    assert cpu_share < 0.05, f"the worker used {cpu_share:.1%} of a core on a full disk"
    assert lines <= 2 * WATCHED_SECONDS, "".join(l for l in open(log_path) if "task_executor" not in l)
    runs = dict(rows(ledger, "SELECT job_id, COUNT(*) FROM ledger GROUP BY job_id"))
    assert differing(runs, dict.fromkeys(jobs, 1)) == {}
    assert all(queue.get_job(job_id).retry_count == 0 for job_id in jobs)
