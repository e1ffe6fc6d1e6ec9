"""A worker process on a store that holds one job it cannot read beside five
good ones: the good jobs each run once, the bad one is set aside once with an
ERROR that names it and why, and SIGTERM still ends the worker at once. The
faults are each backend's own: SQLite keeps a type per value, so a row may
hold a blob where its id belongs; a Redis record is whatever text a key
holds. A ledger of the test's own counts every start and end of a task body.
"""

import json
import os
import signal
import subprocess
import sys

import pytest

from store_access import redis_key
from test_worker_support import NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue, reaped, wait_until

_APP = """
import json, os, sqlite3
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)

""" + NOTE_IN_LEDGER + """
@queue.task(name="work")
def work(n):
    note("start")
    note("end")
    return n
"""


def sqlite_update(sql):
    def spoil(store, job_id):
        store.execute(sql, (job_id,))
    return spoil


def redis_record(change):
    def spoil(store, job_id):
        client, key = store.redis(), redis_key("job", job_id)
        client.set(key, change(client.get(key).decode(), job_id))
    return spoil


def redis_hash(*parts):
    def spoil(store, job_id):
        client, key = store.redis(), redis_key("job", job_id, *parts)
        client.delete(key)
        client.hset(key, "id", job_id)
    return spoil


# (backend, fault, how the bad job is spoilt, what its ERROR line says)
FAULTS = [
    ("sqlite", "id stored as a blob", sqlite_update("UPDATE jobs SET id = CAST(id AS BLOB) WHERE id = ?"),
     "its id is stored as a blob"),
    ("sqlite", "status stored as text", sqlite_update("UPDATE jobs SET status = 'pending' WHERE id = ?"),
     "its status is stored as text"),
    ("sqlite", "due time stored as text", sqlite_update("UPDATE jobs SET scheduled_at = 'soon' WHERE id = ?"),
     "its scheduled_at is stored as text"),
    ("sqlite", "queue stored as a blob", sqlite_update("UPDATE jobs SET queue = CAST(queue AS BLOB) WHERE id = ?"),
     "its queue is stored as a blob"),
    ("redis", "record not JSON", redis_record(lambda record, job_id: "{not json"), "not JSON"),
    ("redis", "record a hash", redis_hash(), "it holds a hash, not a string"),
    ("redis", "payload a hash", redis_hash("payload"), "holds a hash, not a string"),
    ("redis", "record of another id", redis_record(lambda record, job_id: record.replace(job_id, "someone-else")),
     "its id member names another job: someone-else"),
    ("redis", "member of the wrong type",
     redis_record(lambda record, job_id: record.replace('"retry_count":0', '"retry_count":"x"')),
     "its retry_count is not a 32-bit integer"),
    ("redis", "payload byte out of range",
     redis_record(lambda record, job_id: record.replace('"payload":[]', '"payload":[300]')), "expected u8"),
]


@pytest.mark.parametrize("store, fault, spoil, why", FAULTS, indirect=["store"], ids=[f[1] for f in FAULTS])
def test_a_bad_record_is_set_aside_once_and_the_other_jobs_run(tmp_path, store, fault, spoil, why):
    (tmp_path / "app.py").write_text(_APP)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n: n)
    # First in the queue's order, so that every claim meets it.
    bad = work.enqueue(args=(0,), priority=9).id
    good = [work.delay(n).id for n in range(5)]
    spoil(store, bad)
    # A listing skips what it cannot read rather than fail.
    assert set(good) <= {job.id for job in queue.list_jobs()}

    env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_LEDGER": ledger}
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log:
        worker = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues", "default"],
                                  cwd=str(tmp_path), env=env, stdout=log, stderr=subprocess.STDOUT)
    with reaped([worker]):
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in good),
                   "the good jobs to complete")
        wait_until(lambda: bad in log_path.read_text(), "the bad job's ERROR")
        # No job runs: the stop has nothing to wait for.
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=10) == 0, log_path.read_text()

    assert [body_runs(ledger, job_id) for job_id in good] == [(1, 1)] * 5
    assert body_runs(ledger, bad) == (0, 0)
    errors = [line for line in log_path.read_text().splitlines() if " ERROR " in line]
    assert len(errors) == 1 and bad in errors[0] and why in errors[0], errors
    if store.backend == "sqlite":
        entries = [entry for entry in queue.dead_letters(limit=10) if entry["original_job_id"] == bad]
        assert len(entries) == 1 and why in entries[0]["error"], entries
        assert store.rows("SELECT count(*) FROM jobs WHERE CAST(id AS TEXT) = ?", (bad,)) == [(0,)]
    else:
        client = store.redis()
        assert why in client.hget(redis_key("jobs", "set_aside"), bad).decode()
        assert not client.sismember(redis_key("jobs", "status", "1"), bad)
        assert not client.exists(redis_key("exec_claim", bad))
