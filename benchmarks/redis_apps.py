"""The Redis block's three queues behind one face: drovek, RQ and Dramatiq,
all on the same server, each in a database of its own that the block
empties before and after every run. A database that holds keys no test or
benchmark run wrote is refused, not emptied (tests/python/redis_scratch.py).

A side is opened on a run's file path, as the SQLite sides are, but keeps
nothing there: the path only names the run, and the file beside it is
where the side's no-op counts its calls. RQ runs its jobs in several
processes, so every side's no-op counts through that file
(`probe.counted_noop`), the same task everywhere. Besides the SQLite sides'
methods, each has `enqueue_each(count)` and `close()`, as the PostgreSQL
sides do."""

import json
import os
import signal
import sys
import threading
import time
import urllib.parse
import uuid
from types import SimpleNamespace

import redis

import probe
from apps import WAITING_PRIORITY, CountsTenants, DrovekTasks, FiresSchedules, RunsFanWorkflow

# The tests' rule for which databases a run may empty holds here too.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
import redis_scratch  # noqa: E402
# The store's key names, as the tests write them.
from store_access import pending_key, redis_key  # noqa: E402

# The server; the database the URL names, if any, gives way to each side's.
REDIS_URL = (
    os.environ.get("DROVEK_BENCH_REDIS_URL")
    or os.environ.get("DROVEK_TEST_REDIS_URL")
    or "redis://127.0.0.1:6379"
)
NOOP = "bench.noop"
# The queue the peers' jobs go to.
QUEUE = "bench"
# The namespace of the jobs drovek's worker (which has none) must not take.
FOREIGN_NAMESPACE = "bench.other"


def redis_url(db):
    return urllib.parse.urlunsplit(urllib.parse.urlsplit(REDIS_URL)._replace(path=f"/{db}"))


def admin_client(db):
    return redis.Redis.from_url(redis_url(db))


def server_version():
    with admin_client(0) as client:
        return client.info("server")["redis_version"]


class PingWatch:
    """While it is entered, a client of its own sends PING after PING on a
    thread: the longest wait for an answer, in ms, is the longest the server
    kept other clients waiting, as a long script does."""

    PAUSE = 0.002

    def __init__(self, db):
        self.db = db
        self.longest_ms = 0.0
        self._failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._ping, daemon=True)

    def _ping(self):
        try:
            with admin_client(self.db) as client:
                while not self._stop.is_set():
                    started = time.perf_counter()
                    client.ping()
                    self.longest_ms = max(self.longest_ms, (time.perf_counter() - started) * 1000)
                    self._stop.wait(self.PAUSE)
        except redis.RedisError as error:
            # A server busy with a script answers BUSY: no figure stands.
            self._failure = error

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if self._failure is not None and exc[0] is None:
            raise RuntimeError(f"a PING beside the worker failed: {self._failure}")


class _Admin:
    """The harness's own client on the side's database, for the completion
    checks and the emptying around each run."""

    @classmethod
    def flush(cls):
        """Empties the side's database for a run; refuses one that holds keys
        no run wrote, deleting nothing."""
        with admin_client(cls.DB) as client:
            try:
                redis_scratch.take(client, f"{cls.DB} at {redis_scratch.server_of(REDIS_URL)}", "drovek benchmark")
            except redis_scratch.ForeignKeys as refused:
                raise RuntimeError(f"{refused}: point DROVEK_BENCH_REDIS_URL at another server, or choose empty "
                                   f"databases with DROVEK_BENCH_{cls.DB_VARIABLE}") from None

    @classmethod
    def give_back(cls):
        """Empties the side's database after a run, leaving it as it was."""
        with admin_client(cls.DB) as client:
            redis_scratch.give_back(client)

    def _admin(self):
        if getattr(self, "_admin_client", None) is None:
            self._admin_client = admin_client(self.DB)
        return self._admin_client

    def _close_admin(self):
        if getattr(self, "_admin_client", None) is not None:
            self._admin_client.close()
            self._admin_client = None


class DrovekRedisSide(_Admin, CountsTenants, FiresSchedules, RunsFanWorkflow, DrovekTasks):
    name = "drovek-redis"
    label = "drovek"
    DB_VARIABLE = "REDIS_DB"
    DB = int(os.environ.get("DROVEK_BENCH_REDIS_DB", "13"))
    # Every live job's id is in this sorted set until its outcome is stored.
    LIVE_JOBS = "drovek:jobs:all"

    @classmethod
    def queue_options(cls):
        """What opens a `drovek.Queue` on the side's database."""
        return {"backend": "redis", "db_url": redis_url(cls.DB)}

    def __init__(self, store, **settings):
        import drovek

        self.options = self.queue_options()
        self.queue = drovek.Queue(**self.options, **settings)
        task = self.queue.task
        self.tasks = SimpleNamespace(
            noop=task(name=NOOP)(probe.counted_noop),
            stamp=task(name="bench.stamp")(probe.stamp),
            **{
                name: task(name=f"bench.{name}")(getattr(probe, name))
                for name in (*RunsFanWorkflow.TASKS, *FiresSchedules.TASKS)
            },
        )

    def enqueue_foreign(self, count):
        """`count` due no-ops of another namespace in the worker's queue, ahead
        of its own in priority: a worker of no namespace never takes them, so
        they stay for the whole run."""
        other = self.tenant(FOREIGN_NAMESPACE)
        noop = other.task(name=NOOP, priority=WAITING_PRIORITY)(probe.counted_noop)
        for start in range(0, count, 1000):
            noop.map([()] * min(1000, count - start))
        self.held += count

    def enqueue_unclaimable(self, count):
        """`count` due no-ops ahead of the worker's own in priority whose
        payload keys are gone, as an evicting server leaves them: the claims
        set each aside, none runs, and none stays live."""
        noop = self.queue.task(name=NOOP, priority=WAITING_PRIORITY)(probe.counted_noop)
        client = self._admin()
        for start in range(0, count, 1000):
            jobs = noop.map([()] * min(1000, count - start))
            client.delete(*(redis_key("job", job.id, "payload") for job in jobs))

    def watch_pings(self):
        return PingWatch(self.DB)

    def settled(self):
        return self._admin().zcard(self.LIVE_JOBS) == self.held

    def mark_running(self, ids, owner, now):
        """What a claim leaves: each record Running since `now`, out of its
        pending set and into the status set of running jobs, and its
        execution claim for the owner under a token of its own, in the
        claims' time index and the owner's set."""
        client = self._admin()
        records = client.mget([redis_key("job", job_id) for job_id in ids])
        with client.pipeline(transaction=False) as writes:
            for job_id, text in zip(ids, records):
                record = json.loads(text)
                writes.zrem(pending_key(record), job_id)
                record.update(status="Running", started_at=now)
                writes.set(redis_key("job", job_id), json.dumps(record, separators=(",", ":")))
                writes.smove(redis_key("jobs", "status", "0"), redis_key("jobs", "status", "1"), job_id)
                writes.set(redis_key("exec_claim", job_id), f"{owner}:{uuid.uuid4().hex}")
                writes.zadd(redis_key("exec_claims", "by_time"), {job_id: now})
                writes.sadd(redis_key("exec_claims", "owner", owner), job_id)
            writes.execute()

    def running_under(self, owner):
        client = self._admin()
        ids = list(client.smembers(redis_key("exec_claims", "owner", owner)))
        if not ids:
            return 0
        claims = client.mget([redis_key("exec_claim", job_id.decode()) for job_id in ids])
        running = client.smismember(redis_key("jobs", "status", "1"), ids)
        mine = f"{owner}:".encode()
        return sum(1 for claim, on in zip(claims, running) if on and claim and claim.startswith(mine))

    def close(self):
        self._close_admin()
        # The queue's pool closes with the queue, which its tasks refer back to.
        self.tasks = self.queue = None


class RqSide(_Admin):
    """RQ's worker pool: `workers` worker processes, each running its jobs
    itself (SimpleWorker, RQ's quickest: its default worker forks a work
    horse per job)."""

    name = "rq"
    label = "RQ"
    DB_VARIABLE = "RQ_DB"
    DB = int(os.environ.get("DROVEK_BENCH_RQ_DB", "8"))

    def __init__(self, store, workers=1):
        from rq import Queue

        self.workers = workers
        self.connection = redis.Redis.from_url(redis_url(self.DB))
        self.rq = Queue(QUEUE, connection=self.connection)

    def enqueue_noop(self):
        self.rq.enqueue(probe.counted_noop)

    def enqueue_each(self, count):
        enqueue = self.rq.enqueue
        for _ in range(count):
            enqueue(probe.counted_noop)

    def enqueue_noops(self, count):
        # Its batch call writes the jobs in one pipeline.
        prepare = self.rq.prepare_data
        self.rq.enqueue_many([prepare(probe.counted_noop) for _ in range(count)])

    def enqueue_stamp(self):
        self.rq.enqueue(probe.stamp)

    def settled(self):
        # A job leaves the started registry once its outcome is stored.
        return self.rq.count == 0 and self.rq.started_job_registry.count == 0

    def run_worker(self):
        from rq import SimpleWorker
        from rq.worker_pool import WorkerPool

        pool = WorkerPool([QUEUE], connection=self.connection, num_workers=self.workers, worker_class=SimpleWorker)
        # Its graceful stop is an interrupt to the pool and every worker, as
        # Ctrl-C in a terminal sends it: the harness starts each worker
        # process in a group of its own. A worker waiting for a job hears
        # of the stop from the pool only after its wait.
        def interrupt():
            os.killpg(os.getpgid(0), signal.SIGINT)
            # A pool that misses the first (now and then under load it does
            # not stop within the harness's 30 s) gets a second, RQ's cold
            # stop: its workers take no further job either way.
            again = threading.Timer(5, lambda: os.killpg(os.getpgid(0), signal.SIGINT))
            again.daemon = True
            again.start()

        probe.watch_for_stop(interrupt, unbuffered=True)
        pool.start(logging_level="WARNING")

    def close(self):
        self._close_admin()
        self.connection.close()


class DramatiqSide(_Admin):
    """Dramatiq's worker: one process, `workers` threads, Redis broker."""

    name = "dramatiq"
    label = "Dramatiq"
    DB_VARIABLE = "DRAMATIQ_DB"
    DB = int(os.environ.get("DROVEK_BENCH_DRAMATIQ_DB", "9"))
    # The broker keeps each queued or unacknowledged message in this hash.
    MESSAGES = f"dramatiq:{QUEUE}.msgs"

    def __init__(self, store, workers=1):
        import dramatiq
        from dramatiq.brokers.redis import RedisBroker

        self.workers = workers
        self.broker = RedisBroker(url=redis_url(self.DB))
        dramatiq.set_broker(self.broker)

        def actor(fn, name):
            return dramatiq.actor(fn, actor_name=name, queue_name=QUEUE, broker=self.broker)

        self.noop = actor(probe.counted_noop, NOOP)
        self.stamp = actor(probe.stamp, "bench.stamp")

    def enqueue_noop(self):
        self.noop.send()

    def enqueue_each(self, count):
        send = self.noop.send
        for _ in range(count):
            send()

    def enqueue_noops(self, count):
        # It has no batch call: one send per message.
        self.enqueue_each(count)

    def enqueue_stamp(self):
        self.stamp.send()

    def settled(self):
        return self._admin().hlen(self.MESSAGES) == 0

    def run_worker(self):
        import dramatiq

        stop = threading.Event()
        probe.watch_for_stop(stop.set)
        worker = dramatiq.Worker(self.broker, worker_threads=self.workers)
        worker.start()
        stop.wait()
        worker.stop()

    def close(self):
        self._close_admin()
        self.broker.close()


REDIS_SIDES = (DrovekRedisSide, RqSide, DramatiqSide)
SIDES = {side.name: side for side in REDIS_SIDES}
