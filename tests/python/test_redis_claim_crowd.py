"""A worker process on a Redis store where thousands of pending jobs have lost their payload keys, as an evicting
server leaves them, half of them in blocks ahead of good jobs and half behind the last: every good job runs once and
completes, every bad one ends a dead letter whose error names its key, none of their bodies runs, and no command of
the server, which the test starts itself with a slow log from 100 ms, runs that long. A ledger of the test's own counts every start and end of a task
body."""

import json
import signal
import subprocess
import sys
import uuid

from store_access import Store, pending_key, redis_key
from test_worker_faults import OwnRedisServer
from test_worker_support import (NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue, reaped, rows,
                                 wait_until)

# Enough that one claim walking those behind the good jobs would run well
# past 100 ms.
CROWD = 20_000
GOOD = 20
SLOW_MICROS = 100_000
# The band of priority 0 begins here; its scores up to now are due.
BAND = 10**16
# Generous: twenty thousand set-asides, each logged, on a loaded machine.
DEADLINE = 240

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


def crowd_in_blocks(client, good):
    """CROWD copies of the good jobs' record under ids of their own, written
    as a store leaves a pending job, without their payload keys: ahead of
    each good job (its score rewritten so) a block of them, the rest behind
    the last. Even scores all, which a double holds exactly at this size."""
    block = CROWD // 2 // GOOD
    template = client.get(redis_key("job", good[0])).decode()
    record = json.loads(template)
    pending = pending_key(record)
    for k, job_id in enumerate(good):
        client.zadd(pending, {job_id: BAND + 4 * (k + 1) * block - 2}, xx=True)
    bad = []
    with client.pipeline(transaction=False) as writes:
        for i in range(CROWD):
            job_id = str(uuid.uuid4())
            bad.append(job_id)
            writes.set(redis_key("job", job_id), template.replace(good[0], job_id))
            writes.sadd(redis_key("jobs", "status", "0"), job_id)
            writes.sadd(redis_key("jobs", "by_queue", record["queue"]), job_id)
            writes.sadd(redis_key("jobs", "by_task", record["task_name"]), job_id)
            writes.zadd(redis_key("jobs", "all"), {job_id: -record["created_at"]})
            writes.zadd(pending, {job_id: BAND + 4 * i})
            if i % 1000 == 999:
                writes.execute()
        writes.execute()
    return bad


def test_thousands_of_jobs_whose_payload_keys_are_gone_are_set_aside_while_the_good_ones_run(tmp_path):
    server = OwnRedisServer(tmp_path / "redis")
    server.start("--appendonly", "no", "--slowlog-log-slower-than", str(SLOW_MICROS), "--slowlog-max-len", "100")
    try:
        store = Store({"backend": "redis", "db_url": server.url})
        (tmp_path / "app.py").write_text(_APP)
        ledger = str(tmp_path / "ledger.db")
        new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
        queue = new_queue(store)
        work = queue.task(name="work")(lambda n: n)
        good = [work.delay(n).id for n in range(GOOD)]
        client = store.redis()
        bad = crowd_in_blocks(client, good)
        assert queue.stats()["pending"] == CROWD + GOOD
        client.slowlog_reset()

        env = {**child_env(), "APP_STORE": json.dumps(store.options), "APP_LEDGER": ledger}
        log_path = tmp_path / "worker.log"
        with open(log_path, "w") as log:
            worker = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues",
                                       "default"], cwd=str(tmp_path), env=env, stdout=log, stderr=subprocess.STDOUT)
        with reaped([worker]):
            wait_until(lambda: queue.stats()["pending"] == 0 and queue.stats()["running"] == 0,
                       "every job to be run or set aside", seconds=DEADLINE)
            worker.send_signal(signal.SIGTERM)
            assert worker.wait(timeout=30) == 0, log_path.read_text()[-4000:]

        slow = client.slowlog_get(100)
        assert slow == [], [(entry["duration"], entry["command"][:80]) for entry in slow]
        assert [queue.get_job(job_id).status for job_id in good] == ["complete"] * GOOD
        assert [body_runs(ledger, job_id) for job_id in good] == [(1, 1)] * GOOD
        assert rows(ledger, "SELECT count(*) FROM runs") == [(2 * GOOD,)]
        entries = {entry["original_job_id"]: entry for entry in queue.dead_letters(limit=2 * CROWD)}
        assert sorted(entries) == sorted(bad)
        for job_id, entry in entries.items():
            assert redis_key("job", job_id) in entry["error"], entry["error"]
            assert "is gone, while the record says the job has" in entry["error"], entry["error"]
        assert not client.exists(*(redis_key("job", job_id) for job_id in bad[:1000]))
        assert client.scard(redis_key("jobs", "status", "0")) == 0
        assert not client.exists(redis_key("queue", "default", "held"))
    finally:
        server.kill()
