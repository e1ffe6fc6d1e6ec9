"""The two queues under test behind one face, so every measure is written
once. The harness opens a side to enqueue; a worker process opens the same
side on the same file to run the jobs. Both register the same tasks under
the same names."""

import contextlib
import os
import signal
import sqlite3
import threading
import time
import uuid
from types import SimpleNamespace

import probe

TASKS = ("noop", "stamp", "counted_noop", "burn")
HERE = os.path.dirname(os.path.abspath(__file__))
# A queue no benchmark worker serves, so a job there never runs.
HELD_QUEUE = "bench.held"
# Ahead of the no-ops (priority 0) in claim order.
WAITING_PRIORITY = 10
# The live worker whose jobs run beside an idle one. No process of it runs:
# the harness writes its jobs as its claims would leave them, and
# stamps its heartbeat as often as a worker does.
OTHER_WORKER = "bench.other-worker"
OTHER_HEARTBEAT_SECONDS = 5.0
# What a claim leaves on the SQL stores, with SQLite's "?" placeholders: the
# job Running since the claim, and its execution claim for the owner under a
# token of its own.
MARK_RUNNING = "UPDATE jobs SET status = 1, started_at = ? WHERE id = ?"
ADD_CLAIM = "INSERT INTO execution_claims (job_id, worker_id, claimed_at, claim_token) VALUES (?, ?, ?, ?)"
# How many jobs are still Running under the owner's claims.
RUNNING_UNDER = (
    "SELECT count(*) FROM execution_claims c JOIN jobs j ON j.id = c.job_id WHERE c.worker_id = ? AND j.status = 1"
)


def claim_rows(ids, owner, now):
    """The parameters of MARK_RUNNING and of ADD_CLAIM for the jobs."""
    return [(now, job_id) for job_id in ids], [(job_id, owner, now, uuid.uuid4().hex) for job_id in ids]


class HoldsWaitingJobs:
    """drovek's sides on every backend: jobs that wait, for the whole run,
    on a parent no worker takes, and stay in the live table."""

    held = 0

    def enqueue_waiting(self, count):
        noop = self.tasks.noop
        parent = noop.enqueue(queue=HELD_QUEUE)
        # One call per job: the batch enqueue takes no dependencies.
        for _ in range(count):
            noop.enqueue(priority=WAITING_PRIORITY, depends_on=[parent.id])
        self.held += count + 1


class HoldsRunningJobs:
    """drovek's sides on every backend: no-op jobs of the worker's own queue
    and namespace, Running under the execution claims of another worker that
    stays alive while they are held. Each side's `mark_running` writes the
    store as a claim leaves it, and its `running_under(owner)` counts the
    jobs still Running under the owner's claims."""

    @contextlib.contextmanager
    def running_elsewhere(self, count):
        """Holds `count` such jobs; fails on leaving when any of them is no
        longer Running under that worker's claim."""
        ids = []
        for start in range(0, count, 1000):
            ids += [job.id for job in self.tasks.noop.map([()] * min(1000, count - start))]
        self.mark_running(ids, OTHER_WORKER, time.time_ns() // 1_000_000)
        self.held += count
        heartbeat = self.queue.worker_heartbeat
        heartbeat(OTHER_WORKER)
        stop, failed = threading.Event(), []

        def keep_alive():
            try:
                while not stop.wait(OTHER_HEARTBEAT_SECONDS):
                    heartbeat(OTHER_WORKER)
            except Exception as error:  # noqa: BLE001 - reported once the jobs are checked
                failed.append(error)

        beats = threading.Thread(target=keep_alive, name="bench-other-worker", daemon=True)
        beats.start()
        try:
            yield
        finally:
            stop.set()
            beats.join()
        if failed:
            raise RuntimeError(f"the other worker's heartbeat failed: {failed[0]!r}")
        left = self.running_under(OTHER_WORKER)
        if left != count:
            raise RuntimeError(f"{count} jobs ran under another live worker's claims, {left} still do")


class DrovekTasks(HoldsRunningJobs, HoldsWaitingJobs):
    """drovek's sides on every backend: the same calls on `self.tasks` and
    `self.queue`, whatever the store."""

    def enqueue_noop(self):
        self.tasks.noop.delay()

    def enqueue_each(self, count):
        delay = self.tasks.noop.delay
        for _ in range(count):
            delay()

    def enqueue_noops(self, count):
        self.tasks.noop.map([()] * count)

    def enqueue_stamp(self):
        self.tasks.stamp.delay()

    def run_worker(self):
        probe.watch_for_stop(self.queue.request_shutdown)
        self.queue.run_worker()


class RunsFanWorkflow:
    """drovek's sides on every backend: a source step listing `items`
    numbers, a fan-out of one call per number and a fan-in over their
    results. Their worker processes register the same tasks, so their
    trackers make the run's jobs and their threads run them."""

    TASKS = ("numbers", "echo", "size")

    def fan_workflow(self, items):
        tasks = self.tasks
        return (
            self.queue.workflow("bench.fan")
            .step("numbers", tasks.numbers, items)
            .fan_out("each", tasks.echo, over="numbers")
            .fan_in("gather", tasks.size, over="each")
        )


class FiresSchedules:
    """drovek's sides on every backend: a schedule firing every second,
    behind schedules that do not come due for decades. Their worker
    processes register the same task."""

    TASKS = ("fired",)
    NOT_DUE = "0 0 0 1 1 * 2099"

    def register_schedules(self, not_due):
        register = self.queue.register_periodic
        for n in range(not_due):
            register(f"bench.not-due.{n}", self.tasks.fired, self.NOT_DUE)
        register("bench.every-second", self.tasks.fired, "* * * * * *")


class CountsTenants:
    """drovek's sides on every backend: a queue of the side's store under a
    namespace, one tenant's of an application that many share. The side's
    `options` open its store."""

    def tenant(self, namespace):
        import drovek

        return drovek.Queue(**self.options, namespace=namespace)


class DrovekSide(CountsTenants, FiresSchedules, RunsFanWorkflow, DrovekTasks):
    name = "drovek"

    def __init__(self, db_path, **settings):
        import drovek

        self.db_path = db_path
        self.options = {"db_path": db_path}
        self.queue = drovek.Queue(**self.options, **settings)
        self.tasks = SimpleNamespace(
            **{
                name: self.queue.task(name=f"bench.{name}")(getattr(probe, name))
                for name in TASKS + RunsFanWorkflow.TASKS + FiresSchedules.TASKS
            }
        )

    def enqueue_many(self, task, count):
        getattr(self.tasks, task).map([()] * count)

    def settled(self):
        """True once only the held jobs are left in the live table: the last
        task having returned is not yet its completion being stored."""
        with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM jobs").fetchone()[0] == self.held

    def mark_running(self, ids, owner, now):
        jobs, claims = claim_rows(ids, owner, now)
        with contextlib.closing(sqlite3.connect(self.db_path, timeout=60)) as db, db:
            db.executemany(MARK_RUNNING, jobs)
            db.executemany(ADD_CLAIM, claims)

    def running_under(self, owner):
        with contextlib.closing(sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True)) as db:
            return db.execute(RUNNING_UNDER, (owner,)).fetchone()[0]


class HueySide:
    name = "huey"
    # The peer as installed: its storage leaves SQLite's synchronous setting
    # at FULL, so every commit waits for the disk.
    storage_settings = {}

    def __init__(self, db_path, workers=1):
        from huey import SqliteHuey

        self.workers = workers
        self.huey = SqliteHuey(filename=db_path, **self.storage_settings)
        self.tasks = SimpleNamespace(
            **{name: self.huey.task(name=f"bench.{name}")(getattr(probe, name)) for name in TASKS}
        )

    def enqueue_noop(self):
        self.tasks.noop()

    def enqueue_noops(self, count):
        self.tasks.noop.map([()] * count)

    def enqueue_many(self, task, count):
        getattr(self.tasks, task).map([()] * count)

    def enqueue_stamp(self):
        self.tasks.stamp()

    def settled(self):
        # A task that returns None leaves no record behind: its return is
        # its completion.
        return True

    def run_worker(self):
        consumer = self.huey.create_consumer(workers=self.workers, worker_type="thread")
        # The consumer's own graceful stop is its interrupt signal.
        probe.watch_for_stop(lambda: os.kill(os.getpid(), signal.SIGINT))
        consumer.run()


class HueyNoSyncSide(HueySide):
    """The peer told not to wait for the disk (synchronous OFF), which asks
    less of the disk than drovek's synchronous NORMAL does."""

    name = "huey-nosync"
    storage_settings = {"fsync": False}


class DrovekPreforkSide(DrovekSide):
    """drovek's prefork pool: one child interpreter per worker, each
    importing `prefork_app`, which opens the same file."""

    name = "drovek-prefork"

    def run_worker(self):
        os.environ[PREFORK_DB_ENV] = self.db_path
        # The children start here and import the application from this
        # folder, which holds no drovek of its own.
        os.chdir(HERE)
        probe.watch_for_stop(self.queue.request_shutdown)
        self.queue.run_worker(pool="prefork", app_path="prefork_app:queue")


class HueyProcessSide(HueyNoSyncSide):
    """The peer's process workers (`-k process`)."""

    name = "huey-process"

    def run_worker(self):
        consumer = self.huey.create_consumer(workers=self.workers, worker_type="process")
        probe.watch_for_stop(lambda: os.kill(os.getpid(), signal.SIGINT), unbuffered=True)
        consumer.run()


class DrovekExecutorSide:
    """drovek's remote executor: a process attached to the harness's
    scheduler endpoint at `address`, its `slots` prefork children importing
    `prefork_app` as the local pool's do. The harness sends the jobs; this
    side has no store of its own to enqueue to."""

    name = "drovek-executor"
    tasks = ("bench.counted_noop",)

    def __init__(self, db_path, address, slots):
        self.db_path = db_path
        self.address = address
        self.slots = slots

    def run_worker(self):
        from drovek._drovek import Executor

        os.environ[PREFORK_DB_ENV] = self.db_path
        os.chdir(HERE)
        stop = threading.Event()
        probe.watch_for_stop(stop.set)
        executor = Executor(self.address, "prefork_app:queue", list(self.tasks), self.slots)
        # A scheduler that ends the session ends the run too.
        while not stop.is_set() and not executor.wait(50):
            pass
        executor.shutdown()


# Where a prefork child finds the database its worker runs on.
PREFORK_DB_ENV = "DROVEK_BENCH_PREFORK_DB"

SIDES = {
    side.name: side
    for side in (DrovekSide, HueySide, HueyNoSyncSide, DrovekPreforkSide, HueyProcessSide, DrovekExecutorSide)
}
