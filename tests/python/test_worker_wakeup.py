"""An idle worker starts a job as soon as it is stored, wherever it was
enqueued: the workers below poll once a minute, far beyond the test's
deadline, so only a wake-up can start the job in time."""

import os
import subprocess
import sys
import time

import pytest

from test_worker_support import (child_env, new_ledger, new_queue, rows, running_worker, wait_for_status, wait_until,
                                 worker_command)

_ENQUEUE_ELSEWHERE = """
import sys
import drovek

queue = drovek.Queue(db_path=sys.argv[1])
job = queue.task(name="answer")(lambda: 42).delay()
print(job.id)
"""


def idle_queue(path):
    queue = new_queue(path, workers=1, scheduler_poll_interval_ms=60_000)
    return queue, queue.task(name="answer")(lambda: 42)


def test_an_enqueue_in_this_process_wakes_an_idle_worker(sqlite_path):
    queue, answer = idle_queue(sqlite_path)
    with running_worker(queue):
        time.sleep(0.3)  # the loop is in its first minute-long wait by now
        job = answer.delay()
        wait_for_status(queue, job.id, "complete")
    assert queue.result(job.id) == 42


def test_an_enqueue_by_another_process_wakes_an_idle_worker(sqlite_path):
    queue, _ = idle_queue(sqlite_path)
    with running_worker(queue):
        time.sleep(0.3)
        enqueued = subprocess.run([sys.executable, "-P", "-c", _ENQUEUE_ELSEWHERE, sqlite_path], capture_output=True,
                                  text=True, timeout=60, env=child_env(), cwd=os.path.dirname(sqlite_path))
        assert enqueued.returncode == 0, enqueued.stderr
        job_id = enqueued.stdout.strip()
        wait_for_status(queue, job_id, "complete")
    assert queue.result(job_id) == 42


_NOTED_APP = """
import sqlite3
import drovek

queue = drovek.Queue(**{options!r}, workers=1, scheduler_poll_interval_ms=60_000)


@queue.task(name="noted")
def noted():
    ledger = sqlite3.connect({ledger!r}, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?)", (drovek.current_job().id,))
    ledger.close()
"""


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_worker_on_postgres_listens_again_when_the_server_ends_its_session(store, tmp_path):
    # The worker hears of each enqueue on its schema's channel, through a
    # session of its own named after the channel. Ended by the server, the
    # session is opened again, and whatever was announced meanwhile is
    # looked for at once, so the job enqueued after the end still starts
    # long before the worker's next poll.
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL", table="runs")
    (tmp_path / "notedapp.py").write_text(_NOTED_APP.format(options=store.options, ledger=ledger))
    queue = new_queue(store)
    noted = queue.task(name="noted")(lambda: None)
    channel = f"drovek_changes_{store.options['schema']}"

    def listening():
        return store.rows("SELECT pid FROM pg_stat_activity WHERE application_name = ?", (channel,))

    jobs = []
    with worker_command(str(tmp_path), "notedapp:queue", "default") as worker:
        first = wait_until(listening, "the worker to listen")
        jobs.append(noted.delay().id)
        wait_for_status(queue, jobs[-1], "complete")

        assert store.rows("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?",
                          (channel,)) == [(True,)]
        jobs.append(noted.delay().id)
        wait_for_status(queue, jobs[-1], "complete")
        again = wait_until(lambda: (pids := listening()) != first and pids, "the worker to listen again")
        assert len(again) == 1
        jobs.append(noted.delay().id)
        wait_for_status(queue, jobs[-1], "complete")
        assert worker.poll() is None
    # Each body ran once.
    assert rows(ledger, "SELECT job_id FROM runs ORDER BY rowid") == [(job_id,) for job_id in jobs]
