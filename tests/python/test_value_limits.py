"""Values a store cannot give back: a payload (or a schedule's call, a
message, a workflow step) past the store's limit is refused before anything
is written, with its size and the limit in the message; a result past it
ends its job in the dead letters once, its body run once; and a PostgreSQL
row written before the limit, which the server can no longer send, is set
aside by the claim, so that the jobs behind it run.

Redis takes its limit from the server (15/16 of proto-max-bulk-len), so a
server of the test's own with the smallest setting it allows, 1 MB, shows
every path without big allocations. SQLite and PostgreSQL have fixed
limits, met here once each with one allocation, freed at once.
"""

import json
import signal
import subprocess
import sys

import pytest

from conftest import pg_schema_scope
from drovek.payload import call_payload
from store_access import Store, redis_record_key
from test_worker_faults import OwnRedisServer
from test_worker_support import (NOTE_IN_LEDGER, assert_never_run_again, body_runs, child_env, new_ledger, new_queue,
                                 reaped, wait_until)

# 15/16 of the 1 MB proto-max-bulk-len of the test's own server, and a
# quarter of that for a schedule's call.
SMALL_REDIS_LIMIT = 1024 * 1024 // 16 * 15
SMALL_REDIS_SCHEDULE_LIMIT = SMALL_REDIS_LIMIT // 4
SQLITE_LIMIT = 400_000_000
POSTGRES_LIMIT = 200 * 1024 * 1024


@pytest.fixture
def small_redis(tmp_path):
    server = OwnRedisServer(tmp_path / "redis")
    server.start("--proto-max-bulk-len", "1mb")
    store = Store({"backend": "redis", "db_url": server.url})
    try:
        yield store
    finally:
        store.close()
        server.kill()


@pytest.fixture
def pg_schema():
    with pg_schema_scope() as scope:
        yield scope


def argument_for(stored_size):
    """A bytes argument whose one-argument call pickles to `stored_size` bytes."""
    overhead = len(call_payload((bytes(1000),))) - 1000
    return bytes(stored_size - overhead)


def redis_contents(store):
    client = store.redis()
    return {key: client.dump(key) for key in client.scan_iter(count=1000)}


# Each path stores a value of `size` bytes as the store sees it (the bytes
# as given, or the pickled call) and answers it as it reads back.
def enqueue_one(queue, task, size):
    return queue.get_job(queue.enqueue("work", bytes(size)).id).payload_bytes


def enqueue_unique(queue, task, size):
    return queue.get_job(queue.enqueue("work", bytes(size), unique_key="k").id).payload_bytes


def enqueue_in_a_batch(queue, task, size):
    return queue.get_job(queue.enqueue_batch(["work", "work"], [b"small", bytes(size)])[1].id).payload_bytes


def delay(queue, task, size):
    return queue.get_job(task.delay(argument_for(size)).id).payload_bytes


def schedule(queue, task, size):
    queue.register_periodic("every minute", task, "0 * * * * *", args=(argument_for(size),))
    # No listing gives a schedule's call back: its record holds it.
    return json.loads(queue.store.redis().get(redis_record_key("periodic", "every minute")))["args"]


def publish(queue, task, size):
    return queue.get_job(queue.publish("topic", argument_for(size))[0].id).payload_bytes


def submit_workflow(queue, task, size):
    flow = queue.workflow("flow")
    flow.step("first", task, argument_for(size))
    _, [node] = queue.get_workflow_run_detail(flow.submit().run_id)
    return queue.get_job(node.job_id).payload_bytes


# (path, the call, the limit it meets, what the message names)
PATHS = [
    ("enqueue", enqueue_one, SMALL_REDIS_LIMIT, "payload"),
    ("enqueue with a unique key", enqueue_unique, SMALL_REDIS_LIMIT, "payload"),
    ("enqueue_batch", enqueue_in_a_batch, SMALL_REDIS_LIMIT, "payload 1 of the batch"),
    ("task.delay", delay, SMALL_REDIS_LIMIT, "payload"),
    ("register_periodic", schedule, SMALL_REDIS_SCHEDULE_LIMIT, "schedule's call"),
    ("publish", publish, SMALL_REDIS_LIMIT, "message payload"),
    ("workflow submit", submit_workflow, SMALL_REDIS_LIMIT, "payload of step 'first'"),
]


@pytest.mark.parametrize("path, store_call, limit, what", PATHS, ids=[p[0] for p in PATHS])
def test_every_path_refuses_a_value_past_the_redis_limit_and_writes_nothing(small_redis, path, store_call, limit,
                                                                             what):
    queue = new_queue(small_redis)
    queue.store = small_redis
    task = queue.task(name="work")(lambda value: None)
    queue.register_subscription("topic", "work", "work")
    queue.register_subscription("topic", "log", "work", mode="log")
    before = redis_contents(small_redis)
    with pytest.raises((RuntimeError, ValueError)) as caught:
        store_call(queue, task, limit + 1)
    assert f"{what} is {limit + 1} bytes, more than this store can keep and give back ({limit} bytes at most)" \
        in str(caught.value)
    assert redis_contents(small_redis) == before
    # At the limit the server takes it and gives it back whole.
    assert len(store_call(queue, task, limit)) == limit


@pytest.mark.parametrize("store, limit", [("sqlite", SQLITE_LIMIT), ("postgres", POSTGRES_LIMIT)],
                         indirect=["store"])
def test_a_payload_past_the_sql_limit_is_refused_before_anything_is_written(store, limit):
    queue = new_queue(store)
    past = bytes(limit + 1)
    with pytest.raises(RuntimeError) as caught:
        queue.enqueue("work", past)
    del past
    assert str(caught.value) == (f"payload is {limit + 1} bytes, more than this store can keep and give back "
                                 f"({limit} bytes at most)")
    assert queue.list_jobs() == [] and queue.stats()["pending"] == 0
    assert store.rows("SELECT count(*) FROM jobs") == [(0,)]


_APP = """
import json, os, sqlite3
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)

""" + NOTE_IN_LEDGER + """
@queue.task(name="work", max_retries=3)
def work(size):
    note("start")
    note("end")
    return bytes(size)
"""


def start_worker(tmp_path, store, ledger):
    (tmp_path / "app.py").write_text(_APP)
    env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_LEDGER": ledger}
    log = open(tmp_path / "worker.log", "w")
    with log:
        return subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues", "default"],
                                cwd=str(tmp_path), env=env, stdout=log, stderr=subprocess.STDOUT)


def stop_worker(worker, tmp_path):
    worker.send_signal(signal.SIGTERM)
    assert worker.wait(timeout=60) == 0, (tmp_path / "worker.log").read_text()


@pytest.mark.parametrize("backend", ["small redis", "postgres"])
def test_a_result_past_the_limit_ends_its_job_dead_once(tmp_path, request, backend):
    if backend == "postgres":
        url, schema = request.getfixturevalue("pg_schema")
        store, limit = Store({"backend": "postgres", "db_url": url, "schema": schema}), POSTGRES_LIMIT
        request.addfinalizer(store.close)
    else:
        store, limit = request.getfixturevalue("small_redis"), SMALL_REDIS_LIMIT
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work", max_retries=3)(lambda size: bytes(size))
    # The pickled bytes of a result of `limit` bytes pass the limit.
    big = work.delay(limit).id
    small = work.delay(10).id
    worker = start_worker(tmp_path, store, ledger)
    with reaped([worker]):
        wait_until(lambda: queue.get_job(small).status == "complete", "the small result to be stored")
        wait_until(lambda: queue.get_job(big).status == "dead", "the job of the big result to end dead")
        stop_worker(worker, tmp_path)

    assert body_runs(ledger, big) == body_runs(ledger, small) == (1, 1)
    job = queue.get_job(big)
    assert (job.retry_count, job.result_bytes) == (0, None)
    [entry] = [entry for entry in queue.dead_letters(limit=10) if entry["original_job_id"] == big]
    assert entry["error"].startswith("result is ") and f"({limit} bytes at most)" in entry["error"], entry["error"]
    assert f"bytes, more than this store can keep and give back ({limit} bytes at most)" in \
        (tmp_path / "worker.log").read_text()


# Past what the server can send as text (twice its size within 1 GB), as a
# version that took any payload could have stored it. Made by the server
# itself, so the test's process never holds it.
UNSENDABLE_PAYLOAD = 513 * 1024 * 1024


def test_a_postgres_row_the_claim_cannot_read_is_set_aside_and_the_queue_runs(tmp_path, pg_schema):
    url, schema = pg_schema
    store = Store({"backend": "postgres", "db_url": url, "schema": schema})
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    queue = new_queue(store)
    work = queue.task(name="work", max_retries=3)(lambda size: bytes(size))
    # First in the queue's order, so that every claim meets it.
    bad = work.enqueue(args=(0,), priority=9).id
    waiting = queue.enqueue("work", work.delay(1).payload_bytes, depends_on=[bad]).id
    good = [work.delay(n).id for n in range(3)]
    store.execute("UPDATE jobs SET payload = convert_to(repeat('a', ?), 'UTF8') WHERE id = ?",
                  (UNSENDABLE_PAYLOAD, bad))
    with pytest.raises(RuntimeError, match="SQLSTATE XX000"):
        queue.get_job(bad)

    worker = start_worker(tmp_path, store, ledger)
    log_path = tmp_path / "worker.log"
    with reaped([worker]):
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in good),
                   "the jobs behind the unreadable one to complete")
        wait_until(lambda: bad in log_path.read_text(), "the unreadable job's ERROR")
        stop_worker(worker, tmp_path)
    store.close()

    assert [body_runs(ledger, job_id) for job_id in good] == [(1, 1)] * 3
    assert body_runs(ledger, bad) == body_runs(ledger, waiting) == (0, 0)
    errors = [line for line in log_path.read_text().splitlines() if " ERROR " in line]
    assert len(errors) == 1 and bad in errors[0] and "cannot be read back" in errors[0], errors
    # What waited on it goes with it, as with any job that can no longer run.
    assert (queue.get_job(waiting).status, queue.get_job(waiting).error) == ("cancelled", f"dependency failed: {bad}")
    entries = {entry["original_job_id"]: entry for entry in queue.dead_letters(limit=10)}
    assert set(entries) == {bad}, entries
    assert "cannot be read back" in entries[bad]["error"] and "SQLSTATE XX000" in entries[bad]["error"]
    assert (entries[bad]["queue"], entries[bad]["task_name"]) == ("default", "work")
    # Dead beside its dead letter, counted as it is listed.
    assert (queue.get_job(bad).status, queue.get_job(bad).error) == ("dead", entries[bad]["error"])
    assert queue.stats()["dead"] == 1, queue.stats()
    assert queue.stats()["pending"] == queue.stats()["running"] == 0, queue.stats()
    # Never run again without its arguments.
    assert_never_run_again(queue, bad, entries[bad])
