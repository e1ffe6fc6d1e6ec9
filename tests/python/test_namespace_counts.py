"""A tenant's counts (a queue with a namespace) beside another tenant's jobs
in the same queues: they follow its jobs through a worker process's runs
(success, retry, dead letter, a job running), a cancel and a purge, and read
as the counts over every namespace do; on Redis a store written before its
namespaces had count sets of their own is given them as it opens, passing by
records it cannot read with a warning, and one that loses them under a
running worker is given them again by that worker, its concurrency cap
holding meanwhile. A ledger of the test's own counts every start and end of
a task body."""

import json
import logging
import signal
import subprocess
import sys

import pytest

from store_access import REDIS_PREFIX, redis_key
from test_worker_support import NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue, reaped, rows, wait_until

_APP = """
import json, os, sqlite3, time
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), namespace="ten", workers=2,
                     scheduler_poll_interval_ms=10)

""" + NOTE_IN_LEDGER + """
@queue.task(name="ok", max_concurrent=1)
def ok():
    note("start")
    time.sleep(0.05)
    note("end")


@queue.task(name="flaky", max_retries=1, retry_delays=[0])
def flaky():
    note("start")
    note("end")
    if drovek.current_job().retry_count == 0:
        raise ConnectionError("first try")


@queue.task(name="doomed", max_retries=1, retry_delays=[0])
def doomed():
    note("start")
    note("end")
    raise ValueError("never")


@queue.task(name="slow", max_concurrent=1)
def slow():
    note("start")
    time.sleep(0.3)
    note("end")


@queue.task(name="gate")
def gate():
    note("start")
    while not os.path.exists(os.environ["APP_GATE"]):
        time.sleep(0.02)
    note("end")
"""

COUNT_NAMES = ("pending", "running", "completed", "failed", "dead", "cancelled")


def counts(pending=0, running=0, completed=0, failed=0, dead=0, cancelled=0):
    return dict(zip(COUNT_NAMES, (pending, running, completed, failed, dead, cancelled)))


def added(*many):
    return {name: sum(each[name] for each in many) for name in COUNT_NAMES}


def start_worker(tmp_path, store, ledger):
    (tmp_path / "app.py").write_text(_APP)
    env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_LEDGER": ledger,
           "APP_GATE": str(tmp_path / "gate")}
    log = open(tmp_path / "worker.log", "w")
    try:
        return subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues", "default"],
                                cwd=str(tmp_path), env=env, stdout=log, stderr=subprocess.STDOUT)
    finally:
        log.close()


def stop(worker, tmp_path):
    worker.send_signal(signal.SIGTERM)
    assert worker.wait(timeout=30) == 0, (tmp_path / "worker.log").read_text()


# The settings a job takes from its task where it is enqueued.
RETRIED_ONCE = {"max_retries": 1, "retry_delays": [0]}
TASKS = {"ok": {}, "flaky": RETRIED_ONCE, "doomed": RETRIED_ONCE, "gate": {}, "slow": {}}


def tenant(store, namespace):
    """A tenant's queue, with the tasks the worker's application registers, by name."""
    queue = new_queue(store, namespace=namespace)
    tasks = {name: queue.task(name=name, **options)(lambda: None) for name, options in TASKS.items()}
    return queue, tasks


def test_a_tenants_counts_follow_its_jobs_through_a_workers_runs(tmp_path, store):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    ten, tasks = tenant(store, "ten")
    other, other_tasks = tenant(store, "other")
    whole = new_queue(store)
    ran = {name: [tasks[name].delay().id for _ in range(count)]
           for name, count in (("ok", 3), ("flaky", 1), ("doomed", 1), ("gate", 1))}
    # In a queue no worker serves: one to cancel, one to purge.
    to_cancel, to_purge = (tasks["ok"].enqueue(queue="held").id for _ in range(2))
    # The other tenant's jobs and one of no namespace wait in the same queues.
    for queue_name in ("default", "default", "held"):
        other_tasks["ok"].enqueue(queue=queue_name)
    whole.task(name="ok")(lambda: None).delay()
    # The other tenant runs a job of the capped task elsewhere: it takes
    # nothing of this tenant's cap.
    elsewhere = other_tasks["ok"].delay().id
    store.set_job(elsewhere, status=1)
    assert ten.stats() == counts(pending=8)
    assert other.stats() == counts(pending=3, running=1)

    worker = start_worker(tmp_path, store, ledger)
    with reaped([worker]):
        wait_until(lambda: body_runs(ledger, ran["gate"][0])[0] == 1, "the gate's body to start")
        wait_until(lambda: ten.stats() == counts(pending=2, running=1, completed=4, dead=1),
                   "the tenant's counts with its gate running")
        assert ten.stats_by_queue("default") == counts(running=1, completed=4, dead=1)
        assert ten.cancel_job(to_cancel)
        assert ten.purge_queue("held") == 2  # every namespace's: the other tenant's too
        (tmp_path / "gate").touch()
        wait_until(lambda: ten.get_job(ran["gate"][0]).status == "complete", "the gate to complete")
        stop(worker, tmp_path)

    assert {name: [body_runs(ledger, job_id) for job_id in ids] for name, ids in ran.items()} == {
        "ok": [(1, 1)] * 3, "flaky": [(2, 2)], "doomed": [(2, 2)], "gate": [(1, 1)]}
    assert body_runs(ledger, to_cancel) == body_runs(ledger, to_purge) == (0, 0)
    # The cap of one held: each run of "ok" ended before the next started.
    events = [event for job_id, event in rows(ledger, "SELECT job_id, event FROM runs ORDER BY rowid")
              if job_id in ran["ok"]]
    assert events == ["start", "end"] * 3, events
    statuses = {name: [ten.get_job(job_id).status for job_id in ids] for name, ids in ran.items()}
    assert statuses == {"ok": ["complete"] * 3, "flaky": ["complete"], "doomed": ["dead"], "gate": ["complete"]}
    assert [ten.get_job(job_id).status for job_id in (to_cancel, to_purge)] == ["cancelled", "cancelled"]

    assert ten.stats() == counts(completed=5, dead=1, cancelled=2)
    assert ten.stats_all_queues() == {"default": counts(completed=5, dead=1), "held": counts(cancelled=2)}
    assert other.stats() == counts(pending=2, running=1, cancelled=1)
    assert other.stats_all_queues() == {"default": counts(pending=2, running=1), "held": counts(cancelled=1)}
    # The counts over every namespace add up the tenants' and the job of none.
    assert whole.stats() == added(ten.stats(), other.stats(), counts(pending=1))
    assert whole.stats_by_queue("held") == added(ten.stats_by_queue("held"), other.stats_by_queue("held"))


def without_namespace_counts(client):
    """The store as a version without the namespaces' count sets leaves it:
    the same keys less the sets and the mark that they are built."""
    for pattern in ("ns_jobs:*", "ns_queues:*"):
        for key in client.scan_iter(match=REDIS_PREFIX + pattern, count=1000):
            client.delete(key)
    client.delete(redis_key("layout", "ns_counted"))


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_a_redis_store_written_before_namespace_counts_is_counted_as_it_opens(tmp_path, store, caplog):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    ten, tasks = tenant(store, "ten")
    other, other_tasks = tenant(store, "other")
    done = [tasks["ok"].delay().id for _ in range(2)]
    doomed = tasks["doomed"].delay().id
    worker = start_worker(tmp_path, store, ledger)
    with reaped([worker]):
        wait_until(lambda: ten.stats() == counts(completed=2, dead=1), "the first jobs to end")
        stop(worker, tmp_path)
    waiting = [tasks["ok"].delay().id for _ in range(3)]
    held = tasks["ok"].enqueue(queue="held").id
    for queue_name in ("default", "held"):
        other_tasks["ok"].enqueue(queue=queue_name)
    # Records of the tenant's that do not read: one without a status, one
    # that is no JSON at all.
    client = store.redis()
    no_status, not_json = tasks["ok"].delay().id, tasks["ok"].delay().id
    record = json.loads(client.get(redis_key("job", no_status)))
    del record["status"]
    client.set(redis_key("job", no_status), json.dumps(record, separators=(",", ":")))
    client.set(redis_key("job", not_json), "{not json")
    without_namespace_counts(client)

    with caplog.at_level(logging.WARNING, logger="drovek"):
        opened = new_queue(store, namespace="ten")
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    for job_id in (no_status, not_json):
        assert [line for line in warnings if job_id in line and "skipping the job record" in line], warnings
    expected = {"default": counts(pending=3, completed=2, dead=1), "held": counts(pending=1)}
    assert opened.stats_all_queues() == expected
    assert opened.stats() == added(*expected.values())
    assert opened.stats_by_queue("default") == expected["default"]
    assert other.stats() == counts(pending=2)

    worker = start_worker(tmp_path, store, ledger)
    with reaped([worker]):
        wait_until(lambda: all(opened.get_job(job_id).status == "complete" for job_id in waiting),
                   "the jobs stored before the upgrade to complete")
        stop(worker, tmp_path)
    assert [body_runs(ledger, job_id) for job_id in done + waiting] == [(1, 1)] * 5
    assert body_runs(ledger, doomed) == (2, 2)
    assert body_runs(ledger, no_status) == body_runs(ledger, not_json) == (0, 0)
    assert opened.get_job(held).status == "pending"
    # The two records that did not read were set aside: dead, as their dead
    # letters are listed.
    assert opened.stats() == counts(pending=1, completed=5, dead=3)
    assert opened.stats_by_queue("default") == counts(completed=5, dead=3)


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_counts_lost_under_a_running_worker_come_back_and_its_cap_holds(tmp_path, store):
    """The count sets and their mark deleted under a running worker of the tenant, as a dump restored from
    before them leaves the store, while a job of a task capped at one runs; then jobs stored as the version
    before the sets stored them (the same keys, in no count set). The worker's heartbeats do not mark the store
    counted: its maintenance walks it again, the counts come right, no two runs of the capped task overlap, and
    every job runs once."""
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    ten, tasks = tenant(store, "ten")
    slow = [tasks["slow"].delay().id for _ in range(4)]
    held = [tasks["ok"].enqueue(queue="held").id for _ in range(2)]
    client = store.redis()
    worker = start_worker(tmp_path, store, ledger)
    with reaped([worker]):
        wait_until(lambda: any(body_runs(ledger, job_id) == (1, 0) for job_id in slow), "a capped job to run")
        without_namespace_counts(client)
        for _ in range(3):
            job_id = tasks["slow"].delay().id
            client.srem(redis_key("ns_jobs", "ten", "default", "0"), job_id)
            slow.append(job_id)
        wait_until(lambda: ten.stats() == counts(pending=2, completed=7), "the tenant's counts to come right",
                   seconds=90)
        assert ten.stats_by_queue("held") == counts(pending=2)
        assert client.get(redis_key("layout", "ns_counted")) == b"1"
        stop(worker, tmp_path)

    assert [body_runs(ledger, job_id) for job_id in slow] == [(1, 1)] * 7
    assert [body_runs(ledger, job_id) for job_id in held] == [(0, 0)] * 2
    events = [event for job_id, event in rows(ledger, "SELECT job_id, event FROM runs ORDER BY rowid")
              if job_id in slow]
    assert events == ["start", "end"] * 7, events
    assert [ten.get_job(job_id).status for job_id in slow] == ["complete"] * 7
