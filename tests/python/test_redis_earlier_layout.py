"""A Redis store as the version that put names into keys as they stood wrote it, opened by worker processes of
this one: its pending job of "emails:high" runs once, its schedule "cleanup:daily" fires, the lock an earlier
worker holds is not taken, and the keys two subscriptions shared are named in one warning, once. The jobs of a
queue whose name reads like an escaped one ("a%3Ab") run once each under that queue, and a store an earlier
version's worker still works is not opened."""

import collections
import json
import textwrap
import time
import uuid

import pytest
import redis

import drovek
from conftest import redis_database_scope
from drovek.backend_choice import StoreOpenError
from drovek.payload import call_payload
from test_worker_support import new_ledger, rows, wait_until, worker_command

APP = """
import sqlite3

import drovek

queue = drovek.Queue(db_url={url!r}, workers=2, scheduler_poll_interval_ms=10)


def note(task):
    connection = sqlite3.connect({ledger!r}, timeout=30)
    connection.execute("INSERT INTO runs VALUES (?, ?)", (drovek.current_job().id, task))
    connection.commit()
    connection.close()


@queue.task(name="mail:send")
def send(address):
    note("mail:send " + address)


@queue.task(name="cleanup")
def cleanup():
    note("cleanup")
"""

WARNING = "could not be read back to one name"


def write_earlier_job(client, queue, task, args, at):
    """A Pending job of no namespace as the earlier layout stored it, due at `at`; its id."""
    job_id = str(uuid.uuid4())
    record = {"id": job_id, "queue": queue, "task_name": task, "payload": list(call_payload(args, {})),
              "status": "Pending", "priority": 0, "created_at": at, "scheduled_at": at, "started_at": None,
              "completed_at": None, "retry_count": 0, "max_retries": 0, "result": None, "error": None,
              "timeout_ms": 300_000, "unique_key": None, "progress": None, "metadata": None, "notes": None,
              "cancel_requested": False, "expires_at": None, "result_ttl_ms": None, "namespace": None,
              "has_deps": False, "debounce_key": None}
    client.set(f"drovek:job:{job_id}", json.dumps(record, separators=(",", ":")))
    client.sadd("drovek:jobs:status:0", job_id)
    client.zadd(f"drovek:queue:{queue}:pending", {job_id: 1000 * 10**13 + at})
    client.sadd(f"drovek:jobs:by_queue:{queue}", job_id)
    client.sadd(f"drovek:jobs:by_task:{task}", job_id)
    client.zadd("drovek:jobs:all", {job_id: -at})
    return job_id


def write_earlier_store(client, now):
    """The keys of the earlier layout, written as it wrote them: every level joined with ":" as it stood."""
    job_id = write_earlier_job(client, "emails:high", "mail:send", ("a@example.org",), now - 2_000)

    schedule = {"name": "cleanup:daily", "task_name": "cleanup", "cron_expr": "* * * * * *", "args": None,
                "kwargs": None, "queue": "maintenance:low", "enabled": True, "last_run": None,
                "next_run": now - 1_000, "timezone": None}
    client.set("drovek:periodic:cleanup:daily", json.dumps(schedule, separators=(",", ":")))
    client.zadd("drovek:periodic:due", {"cleanup:daily": now - 1_000})

    client.hset("drovek:lock:drovek:retention", mapping={"lock_name": "drovek:retention", "owner_id": "host:1",
                                                          "acquired_at": now, "expires_at": now + 600_000})
    client.pexpireat("drovek:lock:drovek:retention", now + 600_000)

    # ("a", "b:c") and then ("a:b", "c"): one record key, the later one's, and one lease key.
    for topic, name in (("a", "b:c"), ("a:b", "c")):
        subscription = {"topic": topic, "subscription_name": name, "task_name": "cleanup", "queue": "default",
                        "active": True, "durable": True, "owner_worker_id": None, "created_at": now,
                        "priority": None, "max_retries": None, "timeout_ms": None, "mode": "log", "cursor": None}
        client.set(f"drovek:sub:{topic}:{name}", json.dumps(subscription, separators=(",", ":")))
        client.sadd("drovek:subs:all", f"{topic}|{name}")
        client.sadd(f"drovek:subs:by_topic:{topic}", name)
    client.hset("drovek:pmdeliv:a:b:c", "1-0", "acked")
    return job_id


def test_a_store_of_the_earlier_layout_is_worked_by_a_worker_of_this_one(tmp_path):
    with redis_database_scope() as url:
        client = redis.Redis.from_url(url)
        mail_id = write_earlier_store(client, int(time.time() * 1000))
        ledger = str(tmp_path / "ledger.db")
        new_ledger(ledger, columns="job_id TEXT NOT NULL, task TEXT NOT NULL", table="runs")
        (tmp_path / "app.py").write_text(textwrap.dedent(APP.format(url=url, ledger=ledger)))

        with worker_command(str(tmp_path), "app:queue", "emails:high,maintenance:low"):
            wait_until(lambda: {"mail:send a@example.org", "cleanup"} <= {task for _, task in rows(
                ledger, "SELECT job_id, task FROM runs")}, "the pending job and the schedule to run")
        # A second worker opens the store the first one moved.
        with worker_command(str(tmp_path), "app:queue", "emails:high,maintenance:low"):
            wait_until(lambda: (tmp_path / "worker.log").read_text().count("started: pool") == 2,
                       "the second worker to start")

        queue = drovek.Queue(db_url=url)
        assert rows(ledger, "SELECT task FROM runs WHERE job_id = ?", (mail_id,)) == [("mail:send a@example.org",)]
        assert queue.get_job(mail_id).status == "complete"
        assert queue.acquire_lock("drovek:retention", "host:2", ttl_ms=60_000) is False
        assert queue.get_lock_info("drovek:retention")["owner_id"] == "host:1"
        log = (tmp_path / "worker.log").read_text()
        assert log.count(WARNING) == 1, log
        warning = next(line for line in log.splitlines() if WARNING in line)
        assert "pmdeliv:a:b:c" in warning and '"a"/"b:c"' in warning and '"a:b"/"c"' in warning, warning
        assert client.exists("drovek:pmdeliv:a:b:c") == 1


TALLY_APP = """
import sqlite3

import drovek

queue = drovek.Queue(db_url={url!r}, workers=4, scheduler_poll_interval_ms=10)


@queue.task(name="tally")
def tally(n):
    job = drovek.current_job()
    connection = sqlite3.connect({ledger!r}, timeout=30)
    connection.execute("INSERT INTO runs VALUES (?, ?)", (job.id, job.queue_name))
    connection.commit()
    connection.close()
"""


def test_jobs_of_a_queue_whose_name_reads_as_escaped_run_once_each_under_it(tmp_path):
    """The queue "a%3Ab" of an earlier store, whose keys as they stood read like the escaped keys of "a:b",
    beside the queue "a:b": a worker of this version for "a%3Ab" opens the store and runs each of its jobs once,
    the listings and counts of each queue hold its own jobs, and a worker for "a:b" then runs the rest once."""
    with redis_database_scope() as url:
        client = redis.Redis.from_url(url)
        now = int(time.time() * 1000)
        jobs = {"a%3Ab": [write_earlier_job(client, "a%3Ab", "tally", (n,), now - 5_000 + n) for n in range(18)],
                "a:b": [write_earlier_job(client, "a:b", "tally", (n,), now - 5_000 + n) for n in range(18, 24)]}
        ledger = str(tmp_path / "ledger.db")
        new_ledger(ledger, columns="job_id TEXT NOT NULL, queue TEXT NOT NULL", table="runs")
        (tmp_path / "app.py").write_text(textwrap.dedent(TALLY_APP.format(url=url, ledger=ledger)))

        def ran(queue):
            return rows(ledger, "SELECT job_id FROM runs WHERE queue = ?", (queue,))

        def complete(ids):
            return all(queue.get_job(job_id).status == "complete" for job_id in ids)

        with worker_command(str(tmp_path), "app:queue", "a%3Ab"):
            wait_until(lambda: len(ran("a%3Ab")) >= 18, 'the jobs of "a%3Ab" to run')
            queue = drovek.Queue(db_url=url)
            wait_until(lambda: complete(jobs["a%3Ab"]), 'the jobs of "a%3Ab" to complete')
        assert queue.stats_by_queue("a%3Ab")["completed"] == 18
        assert queue.stats_by_queue("a:b")["pending"] == 6
        assert sorted(job.id for job in queue.list_jobs(queue="a:b", status="pending")) == sorted(jobs["a:b"])

        with worker_command(str(tmp_path), "app:queue", "a:b"):
            wait_until(lambda: complete(jobs["a:b"]), 'the jobs of "a:b" to complete')

        bodies = collections.Counter(rows(ledger, "SELECT job_id, queue FROM runs"))
        assert bodies == {(job_id, name): 1 for name, ids in jobs.items() for job_id in ids}
        for name, ids in jobs.items():
            counts = queue.stats_by_queue(name)
            assert (counts["pending"], counts["completed"]) == (0, len(ids)), (name, counts)
            listed = queue.list_jobs(queue=name, limit=100)
            assert sorted(job.id for job in listed) == sorted(ids), name
            assert {job.status for job in listed} == {"complete"}, name


def test_a_store_an_earlier_worker_still_works_is_not_opened():
    """An earlier version's worker whose heartbeat is fresh: the queue is not opened, the error names that
    worker (and not one long stopped) and nothing is moved; once it has stopped beating, the store opens."""
    with redis_database_scope() as url:
        client = redis.Redis.from_url(url)
        now = int(time.time() * 1000)
        job_id = write_earlier_job(client, "a:b", "tally", (1,), now - 1_000)
        for worker, beat in (("host:7", now - 1_000), ("host:8", now - 120_000)):
            client.hset(f"drovek:worker:{worker}", mapping={"last_heartbeat": beat, "status": "active"})
            client.sadd("drovek:workers:all", worker)
        keys = sorted(client.keys("*"))

        with pytest.raises(StoreOpenError) as refused:
            drovek.Queue(db_url=url)
        said = str(refused.value)
        assert said.startswith(f"could not open Redis {url}: config error: "), said
        assert '"host:7"' in said and "host:8" not in said and "producers included" in said, said
        assert "\n" not in said
        assert sorted(client.keys("*")) == keys

        client.hset("drovek:worker:host:7", "last_heartbeat", now - 60_000)
        queue = drovek.Queue(db_url=url)
        assert [job.id for job in queue.list_jobs(queue="a:b")] == [job_id]
        assert client.exists("drovek:worker:host%3A7") == 1
