"""A Redis store as the version that put names into keys as they stood wrote it, opened by worker processes of
this one: its pending job of "emails:high" runs once, its schedule "cleanup:daily" fires, the lock an earlier
worker holds is not taken, and the keys two subscriptions shared are named in one warning, once."""

import json
import textwrap
import time
import uuid

import redis

import drovek
from conftest import redis_database_scope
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


def write_earlier_store(client, now):
    """The keys of the earlier layout, written as it wrote them: every level joined with ":" as it stood."""
    job_id = str(uuid.uuid4())
    record = {"id": job_id, "queue": "emails:high", "task_name": "mail:send",
              "payload": list(call_payload(("a@example.org",), {})), "status": "Pending", "priority": 0,
              "created_at": now - 2_000, "scheduled_at": now - 2_000, "started_at": None, "completed_at": None,
              "retry_count": 0, "max_retries": 0, "result": None, "error": None, "timeout_ms": 300_000,
              "unique_key": None, "progress": None, "metadata": None, "notes": None, "cancel_requested": False,
              "expires_at": None, "result_ttl_ms": None, "namespace": None, "has_deps": False,
              "debounce_key": None}
    client.set(f"drovek:job:{job_id}", json.dumps(record, separators=(",", ":")))
    client.sadd("drovek:jobs:status:0", job_id)
    client.zadd("drovek:queue:emails:high:pending", {job_id: 1000 * 10**13 + now - 2_000})
    client.sadd("drovek:jobs:by_queue:emails:high", job_id)
    client.sadd("drovek:jobs:by_task:mail:send", job_id)
    client.zadd("drovek:jobs:all", {job_id: -(now - 2_000)})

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
