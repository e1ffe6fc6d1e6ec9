"""Worker processes on a Redis store where thousands of pending jobs have lost their payload keys, as an evicting
server leaves them, beside good jobs, on a redis-server the test starts itself: every good job runs once and
completes, every bad one ends one dead letter whose error names its key, none of their bodies runs, no script call
reads more than a few hundred job records and none reads the same ones call after call (counted from the server's
MONITOR stream, so the bound holds however slow a loaded machine makes each call); workers killed while they set
the bad ones aside leave nothing behind that the next worker does not finish. A ledger of the test's own counts
every start and end of a task body."""

import collections
import json
import signal
import subprocess
import sys
import threading
import uuid

import pytest
import redis

from store_access import Store, pending_key, redis_key
from test_worker_faults import OwnRedisServer
from test_worker_support import (NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue, reaped, rows,
                                 wait_until)

GOOD = 20
# The band of priority 0 begins here; its scores up to now are due.
BAND = 10**16
# Generous: twenty thousand set-asides, each logged, on a loaded machine.
DEADLINE = 240
HELD = redis_key("queue", "default", "held")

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


class Crowd:
    """The store, its good jobs and `size` copies of their record under ids
    of their own, written as a store leaves a pending job, without their
    payload keys. `ahead` of them come in blocks, one just ahead of each
    good job (its score rewritten so), the rest behind the last; with none
    ahead, the good jobs come after them all. Even scores all, which a
    double holds exactly at this size."""

    def __init__(self, tmp_path, server, size, ahead):
        self.dir = tmp_path
        self.store = Store({"backend": "redis", "db_url": server.url})
        (tmp_path / "app.py").write_text(_APP)
        self.ledger = str(tmp_path / "ledger.db")
        new_ledger(self.ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
        self.queue = new_queue(self.store)
        work = self.queue.task(name="work")(lambda n: n)
        self.good = [work.delay(n).id for n in range(GOOD)]
        self.client = self.store.redis()
        self.bad = self._write(size, ahead)
        self.workers = []

    def _write(self, size, ahead):
        block = ahead // GOOD
        template = self.client.get(redis_key("job", self.good[0])).decode()
        record = json.loads(template)
        pending = pending_key(record)
        for k, job_id in enumerate(self.good):
            place = (k + 1) * block if ahead else size + k
            self.client.zadd(pending, {job_id: BAND + 4 * place - 2}, xx=True)
        bad = []
        with self.client.pipeline(transaction=False) as writes:
            for i in range(size):
                job_id = str(uuid.uuid4())
                bad.append(job_id)
                writes.set(redis_key("job", job_id), template.replace(self.good[0], job_id))
                writes.sadd(redis_key("jobs", "status", "0"), job_id)
                writes.sadd(redis_key("jobs", "by_queue", record["queue"]), job_id)
                writes.sadd(redis_key("jobs", "by_task", record["task_name"]), job_id)
                writes.zadd(redis_key("jobs", "all"), {job_id: -record["created_at"]})
                writes.zadd(pending, {job_id: BAND + 4 * i})
                if i % 1000 == 999:
                    writes.execute()
            writes.execute()
        return bad

    def start_worker(self):
        env = {**child_env(), "APP_STORE": json.dumps(self.store.options), "APP_LEDGER": self.ledger}
        with open(self.dir / f"worker-{len(self.workers)}.log", "w") as log:
            self.workers.append(subprocess.Popen(
                [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--queues", "default"],
                cwd=str(self.dir), env=env, stdout=log, stderr=subprocess.STDOUT))
        return self.workers[-1]

    def set_aside(self):
        return self.client.zcard(redis_key("dlq", "all"))

    def check_the_end(self):
        """Every good job ran once and completed; every bad one is one dead
        letter naming its key and why, and nothing of it is live."""
        assert [self.queue.get_job(job_id).status for job_id in self.good] == ["complete"] * GOOD
        assert [body_runs(self.ledger, job_id) for job_id in self.good] == [(1, 1)] * GOOD
        assert rows(self.ledger, "SELECT count(*) FROM runs") == [(2 * GOOD,)]
        entries = self.queue.dead_letters(limit=2 * len(self.bad))
        assert collections.Counter(entry["original_job_id"] for entry in entries) == {job_id: 1 for job_id in self.bad}
        for entry in entries:
            assert redis_key("job", entry["original_job_id"]) in entry["error"], entry["error"]
            assert "is gone, while the record says the job has" in entry["error"], entry["error"]
        assert self.queue.stats()["pending"] == self.queue.stats()["running"] == 0
        assert self.queue.stats()["dead"] == len(self.bad)
        assert not self.client.exists(HELD)


class ScriptReads:
    """The job records each script call reads (a GET of a job's key), from
    the server's MONITOR stream: a server runs one command at a time, so the
    commands a script runs follow its call in the stream, before any other
    client's next command."""

    def __init__(self, url, job_ids):
        self.job_keys = {redis_key("job", job_id).encode() for job_id in job_ids}
        self.client = redis.Redis.from_url(url)
        self.monitor = self.client.monitor().__enter__()
        self.end = f"end of the reads {uuid.uuid4()}".encode()
        self.calls = []
        # Set once the stream reaches the marker that `stop` sends: a reader
        # that died on the way leaves the calls after its end uncounted.
        self.complete = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        current = None
        while True:
            line = self.monitor.connection.read_response()
            _, _, rest = line.partition(b" [")
            source, _, command = rest.partition(b"] ")
            name, _, args = command.partition(b" ")
            name = name.lower()
            if source.endswith(b" lua"):
                if current is not None and name == b'"get"':
                    current += args[1:-1] in self.job_keys
                continue
            if current is not None:
                self.calls.append(current)
            current = 0 if name in (b'"evalsha"', b'"eval"') else None
            if name == b'"echo"' and args == b'"' + self.end + b'"':
                self.complete = True
                return

    def stop(self):
        self.client.echo(self.end)
        self.reader.join(timeout=DEADLINE)
        assert not self.reader.is_alive(), "the MONITOR stream did not reach its end"
        assert self.complete, "the MONITOR stream's reader stopped before the end of the reads"
        self.monitor.__exit__(None, None, None)
        self.client.close()


@pytest.fixture
def server(tmp_path):
    server = OwnRedisServer(tmp_path / "redis")
    server.start("--appendonly", "no")
    try:
        yield server
    finally:
        server.kill()


def test_thousands_of_jobs_whose_payload_keys_are_gone_are_set_aside_while_the_good_ones_run(tmp_path, server):
    # Half of them behind the last good job: a claim that walked them all
    # at once would read ten thousand.
    crowd = Crowd(tmp_path, server, 20_000, ahead=10_000)
    assert crowd.queue.stats()["pending"] == 20_000 + GOOD
    reads = ScriptReads(server.url, crowd.good + crowd.bad)
    with reaped(crowd.workers):
        worker = crowd.start_worker()
        wait_until(lambda: crowd.queue.stats()["pending"] == 0 and crowd.queue.stats()["running"] == 0,
                   "every job to be run or set aside", seconds=DEADLINE)
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=30) == 0
    reads.stop()

    # Each record is walked over once, looked at again among the held ones
    # and read once more as it is set aside: a few reads each in all, and
    # at least the one of the walk, without which the stream's reads were
    # never counted and the bounds below hold for nothing.
    assert sum(reads.calls) >= len(crowd.bad) + GOOD, (sum(reads.calls), len(reads.calls))
    assert max(reads.calls) <= 500, sorted(reads.calls)[-10:]
    assert sum(reads.calls) <= 5 * (len(crowd.bad) + GOOD), (sum(reads.calls), len(reads.calls))
    crowd.check_the_end()


def test_what_workers_killed_while_setting_jobs_aside_left_held_the_next_worker_sets_aside(tmp_path, server):
    # The good jobs behind them all: a worker killed here never holds one.
    crowd = Crowd(tmp_path, server, 5_000, ahead=0)
    left_held = 0
    with reaped(crowd.workers):
        for _ in range(3):
            worker = crowd.start_worker()
            already = crowd.set_aside()
            # Killed between a claim that held records and their set-aside,
            # as far as a test can aim: while some are held.
            wait_until(lambda: crowd.set_aside() > already and crowd.client.zcard(HELD) > 0,
                       "the worker to hold records to set aside", seconds=DEADLINE)
            worker.kill()
            worker.wait(timeout=30)
            left_held = max(left_held, crowd.client.zcard(HELD))
        assert left_held > 0
        # A held job counts as the Pending job its record says it is.
        assert crowd.queue.stats()["pending"] == GOOD + len(crowd.bad) - crowd.set_aside() > GOOD
        worker = crowd.start_worker()
        wait_until(lambda: crowd.queue.stats()["pending"] == 0 and crowd.queue.stats()["running"] == 0,
                   "every job to be run or set aside", seconds=DEADLINE)
        worker.send_signal(signal.SIGTERM)
        assert worker.wait(timeout=30) == 0

    crowd.check_the_end()
