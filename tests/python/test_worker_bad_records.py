"""A worker process on a store that holds one job it cannot read beside five
good ones: the good jobs each run once, the bad one is set aside once with an
ERROR that names it and why, out of every count and bulk call, into the dead
letters, never to run again without what it was called with, and SIGTERM
still ends the worker at once. The faults are each backend's own: SQLite
keeps a type per value, so a row may hold a blob where its id belongs; a
Redis record is whatever text a key holds. A ledger of the test's own counts
every start and end of a task body.
"""

import contextlib
import json
import signal
import subprocess
import sys

import pytest

from store_access import redis_key
from test_value_limits import UNSENDABLE_PAYLOAD
from test_worker_support import (NOTE_IN_LEDGER, assert_never_run_again, body_runs, child_env, new_ledger, new_queue,
                                 reaped, wait_until)


@contextlib.contextmanager
def _worker(tmp_path, store, ledger):
    """A worker command serving the default queue of the app in `tmp_path`
    on `store`, its log in worker.log there: (the process, the log's path).
    At the block's end no job runs, so SIGTERM ends it at once."""
    env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_LEDGER": ledger}
    log_path = tmp_path / "worker.log"
    with open(log_path, "w") as log:
        worker = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues", "default"],
                                  cwd=str(tmp_path), env=env, stdout=log, stderr=subprocess.STDOUT)
    with reaped([worker]):
        yield worker, log_path
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=10) == 0, log_path.read_text()


_APP = """
import json, os, sqlite3
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)

""" + NOTE_IN_LEDGER + """
# A default, so that a job run without its arguments would run all the same.
@queue.task(name="work")
def work(n=-1):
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


def redis_delete(*parts):
    def spoil(store, job_id):
        store.redis().delete(redis_key("job", job_id, *parts))
    return spoil


def redis_hash(*parts):
    def spoil(store, job_id):
        client, key = store.redis(), redis_key("job", job_id, *parts)
        client.delete(key)
        client.hset(key, "id", job_id)
    return spoil


# (backend, fault, how the bad job is spoilt, what its ERROR line says,
# whether a replay or a retry of it is refused: not where its row was read
# whole and it may run again)
FAULTS = [
    ("sqlite", "id stored as a blob", sqlite_update("UPDATE jobs SET id = CAST(id AS BLOB) WHERE id = ?"),
     "its id is stored as a blob", False),
    ("sqlite", "status stored as text", sqlite_update("UPDATE jobs SET status = 'pending' WHERE id = ?"),
     "its status is stored as text", False),
    ("sqlite", "due time stored as text", sqlite_update("UPDATE jobs SET scheduled_at = 'soon' WHERE id = ?"),
     "its scheduled_at is stored as text", False),
    ("sqlite", "queue stored as a blob", sqlite_update("UPDATE jobs SET queue = CAST(queue AS BLOB) WHERE id = ?"),
     "its queue is stored as a blob", False),
    ("redis", "record not JSON", redis_record(lambda record, job_id: "{not json"), "not JSON", True),
    ("redis", "record a hash", redis_hash(), "it holds a hash, not a string", True),
    ("redis", "payload a hash", redis_hash("payload"), "holds a hash, not a string", True),
    ("redis", "payload gone", redis_delete("payload"), "is gone, while the record says the job has", True),
    ("redis", "record of another id", redis_record(lambda record, job_id: record.replace(job_id, "someone-else")),
     "its id member names another job: someone-else", True),
    ("redis", "member of the wrong type",
     redis_record(lambda record, job_id: record.replace('"retry_count":0', '"retry_count":"x"')),
     "its retry_count is not a 32-bit integer", True),
    ("redis", "priority stored as text",
     redis_record(lambda record, job_id: record.replace('"priority":9', '"priority":"9"')),
     "its priority is not a 32-bit integer", True),
    ("redis", "payload byte out of range",
     redis_record(lambda record, job_id: record.replace('"payload":[]', '"payload":[300]')), "expected u8", True),
]


@pytest.mark.parametrize("store, fault, spoil, why, refused", FAULTS, indirect=["store"], ids=[f[1] for f in FAULTS])
def test_a_bad_record_is_set_aside_once_and_the_other_jobs_run(tmp_path, store, fault, spoil, why, refused):
    (tmp_path / "app.py").write_text(_APP)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n: n)
    # First in the queue's order, so that every claim meets it.
    bad_job = work.enqueue(args=(42,), priority=9)
    bad = bad_job.id
    good = [work.delay(n).id for n in range(5)]
    spoil(store, bad)
    # A listing skips what it cannot read rather than fail.
    assert set(good) <= {job.id for job in queue.list_jobs()}

    with _worker(tmp_path, store, ledger) as (_, log_path):
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in good),
                   "the good jobs to complete")
        wait_until(lambda: bad in log_path.read_text(), "the bad job's ERROR")

    assert [body_runs(ledger, job_id) for job_id in good] == [(1, 1)] * 5
    assert body_runs(ledger, bad) == (0, 0)
    errors = [line for line in log_path.read_text().splitlines() if " ERROR " in line]
    assert len(errors) == 1 and bad in errors[0] and why in errors[0], errors
    # Found where an operator looks, with why; on Redis also the key that
    # held the record.
    entries = [entry for entry in queue.dead_letters(limit=10) if entry["original_job_id"] == bad]
    assert len(entries) == 1 and why in entries[0]["error"], entries
    assert entries[0]["queue"] == "default"
    # Out of the way of everything that counts or walks the live jobs, and
    # Dead beside its dead letter, counted as it is listed.
    assert (queue.get_job(bad).status, queue.get_job(bad).error) == ("dead", entries[0]["error"])
    assert queue.stats()["pending"] == queue.stats()["running"] == 0, queue.stats()
    assert queue.stats()["dead"] == len(queue.dead_letters()) == 1, queue.stats()
    assert queue.purge_queue("default") == 0
    assert queue.revoke_task("work") == 0
    if store.backend == "sqlite":
        assert store.rows("SELECT count(*) FROM jobs WHERE CAST(id AS TEXT) = ?", (bad,)) == [(0,)]
    else:
        assert redis_key("job", bad) in entries[0]["error"]
        client = store.redis()
        assert not client.exists(redis_key("job", bad), redis_key("exec_claim", bad))
        assert not any(client.sismember(redis_key("jobs", "status", n), bad) for n in "012345")
        assert not client.sismember(redis_key("jobs", "by_queue", "default"), bad)
        assert client.zscore(redis_key("jobs", "all"), bad) is None

    # Run again only as it was called: a job set aside without its
    # arguments, or whose record did not read, not at all, and its entries
    # stay; a SQLite row was read whole and runs again with its arguments.
    if not refused:
        for rerun in (queue.replay_job(bad), queue.retry_dead(entries[0]["id"])):
            job = queue.get_job(rerun)
            assert (job.task_name, job.payload_bytes) == ("work", bad_job.payload_bytes)
        return
    assert_never_run_again(queue, bad, entries[0])
    assert queue.stats()["pending"] == 0, queue.stats()


def postgres_unsendable(store, job_id):
    store.execute("UPDATE jobs SET payload = convert_to(repeat('a', ?), 'UTF8') WHERE id = ?",
                  (UNSENDABLE_PAYLOAD, job_id))


_JOB_COLUMNS = ("id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
                "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, "
                "notes, cancel_requested, expires_at, result_ttl_ms, namespace")
# A damaged row of each SQL backend's own: SQLite keeps a type per value; a
# PostgreSQL row may hold arguments past what the server can send, as an
# earlier version took them.
_TWIN_FAULTS = [
    ("sqlite", sqlite_update("UPDATE jobs SET status = 'pending' WHERE id = ?"), "its status is stored as text"),
    ("postgres", postgres_unsendable, "cannot be read back"),
]


@pytest.mark.parametrize("store, spoil, why", _TWIN_FAULTS, indirect=["store"], ids=[f[0] for f in _TWIN_FAULTS])
def test_a_damaged_row_whose_id_stands_in_the_archive_is_set_aside_once_and_the_archived_row_kept(tmp_path, store,
                                                                                                   spoil, why):
    (tmp_path / "app.py").write_text(_APP)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n=-1: n)
    bad = work.enqueue(args=(0,), priority=9).id
    good = [work.delay(n).id for n in range(3)]
    # Its twin in the archive, finished, as a table restored from a backup
    # leaves it beside the live row.
    twin_columns = _JOB_COLUMNS.replace("status,", "2,").replace("completed_at,", "created_at + 1,")
    store.execute(f"INSERT INTO archived_jobs ({_JOB_COLUMNS}) SELECT {twin_columns} FROM jobs WHERE id = ?", (bad,))
    twin = store.rows("SELECT * FROM archived_jobs WHERE id = ?", (bad,))
    spoil(store, bad)

    with _worker(tmp_path, store, ledger) as (_, log_path):
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in good),
                   "the good jobs to complete")
        wait_until(lambda: bad in log_path.read_text(), "the damaged row's ERROR")
        # The claims go on taking what comes: nothing holds them back.
        for n in range(3):
            good.append(work.delay(n).id)
            wait_until(lambda: queue.get_job(good[-1]).status == "complete", "a later job to complete", seconds=10)

    assert [body_runs(ledger, job_id) for job_id in good] == [(1, 1)] * 6
    assert body_runs(ledger, bad) == (0, 0)
    errors = [line for line in log_path.read_text().splitlines() if " ERROR " in line]
    assert len(errors) == 1 and bad in errors[0] and why in errors[0], errors
    entries = [entry for entry in queue.dead_letters(limit=10) if entry["original_job_id"] == bad]
    assert len(entries) == 1 and why in entries[0]["error"], entries
    assert store.rows("SELECT count(*) FROM jobs WHERE CAST(id AS TEXT) = ?", (bad,)) == [(0,)]
    assert store.rows("SELECT * FROM archived_jobs WHERE id = ?", (bad,)) == twin
    assert queue.get_job(bad).status == "complete"
    assert queue.stats()["pending"] == queue.stats()["running"] == 0, queue.stats()


_APP_WITH_FAILURE = _APP + """
@queue.task(name="fail", max_retries=0)
def fail():
    note("start")
    raise RuntimeError("fails for good")
"""

# One fault of each backend's whose job a claim sets aside where it meets it.
_ROOT_FAULTS = [fault for fault in FAULTS if fault[1] in ("id stored as a blob", "record not JSON")]


@pytest.mark.parametrize("store, fault, spoil, why, refused", _ROOT_FAULTS, indirect=["store"],
                         ids=[f[1] for f in _ROOT_FAULTS])
def test_the_jobs_waiting_on_a_job_set_aside_end_as_those_of_a_dead_letter_do(tmp_path, store, fault, spoil, why,
                                                                               refused):
    (tmp_path / "app.py").write_text(_APP_WITH_FAILURE)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n=-1: n)
    fail = queue.task(name="fail", max_retries=0)(lambda: None)
    bad = work.enqueue(args=(0,), priority=9).id
    dead = fail.delay().id
    # Each root with a dependent and the dependent's own dependent.
    chains = {}
    for root in (bad, dead):
        child = work.enqueue(args=(1,), depends_on=[root]).id
        chains[root] = [child, work.enqueue(args=(2,), depends_on=[child]).id]
    spoil(store, bad)

    with _worker(tmp_path, store, ledger):
        wait_until(lambda: all(queue.get_job(job_id).status not in ("pending", "running")
                               for chain in chains.values() for job_id in chain),
                   "every dependent to finish")

    assert body_runs(ledger, bad) == (0, 0) and body_runs(ledger, dead) == (1, 0)
    for mine, theirs in zip(chains[bad], chains[dead]):
        assert body_runs(ledger, mine) == body_runs(ledger, theirs) == (0, 0)
        set_aside_dependent, dead_dependent = queue.get_job(mine), queue.get_job(theirs)
        assert set_aside_dependent.status == dead_dependent.status == "cancelled"
        assert set_aside_dependent.error.replace(bad, "{root}") == dead_dependent.error.replace(dead, "{root}")
        assert bad in set_aside_dependent.error
    assert {entry["original_job_id"] for entry in queue.dead_letters(limit=10)} == {bad, dead}


_BULK_CALLS = [("purge_queue", "default"), ("revoke_task", "work")]
# Records that would stop a bulk call's script: it reads them to edit them.
_BULK_FAULTS = [
    pytest.param(redis_record(lambda record, job_id: "{not json"), id="record not JSON"),
    pytest.param(redis_hash(), id="record a hash"),
    pytest.param(redis_record(lambda record, job_id: record.replace('"status":"Pending",', "")), id="record without status"),
]


@pytest.mark.parametrize("store", ["redis"], indirect=True)
@pytest.mark.parametrize("call, argument", _BULK_CALLS, ids=[call for call, _ in _BULK_CALLS])
@pytest.mark.parametrize("spoil", _BULK_FAULTS)
def test_a_bulk_call_passes_by_a_record_no_claim_has_met(store, call, argument, spoil):
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n=-1: n)
    # No worker runs: no claim meets it before the call.
    bad = work.delay(0).id
    good = [work.delay(n).id for n in range(3)]
    spoil(store, bad)

    assert getattr(queue, call)(argument) == 3
    assert [queue.get_job(job_id).status for job_id in good] == ["cancelled"] * 3
    # Left as it stands, for the claim that meets it to set aside.
    assert store.redis().exists(redis_key("job", bad))


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_a_job_an_earlier_claim_noted_as_set_aside_goes_to_the_dead_letters_as_the_store_opens(store):
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n=-1: n)
    bad, good = work.delay(0).id, work.delay(1).id
    # What a claim of the earlier version left: the record out of its
    # pending set, noted with why, and still in every other index.
    client = store.redis()
    client.set(redis_key("job", bad), "{not json")
    client.zrem(redis_key("queue", "default", "pending"), bad)
    client.hset(redis_key("jobs", "set_aside"), bad, "not JSON: earlier")

    reopened = new_queue(store)
    assert reopened.stats()["pending"] == 1
    assert {(job.id, job.status) for job in reopened.list_jobs()} == {(good, "pending"), (bad, "dead")}
    entries = reopened.dead_letters(limit=10)
    assert [entry["original_job_id"] for entry in entries] == [bad]
    assert "not JSON: earlier" in entries[0]["error"] and redis_key("job", bad) in entries[0]["error"]
    assert reopened.stats()["dead"] == 1 and reopened.get_job(bad).status == "dead"
    assert not client.exists(redis_key("jobs", "set_aside"), redis_key("job", bad))
