"""The PostgreSQL block's three queues behind one face: drovek, PgQueuer (on
asyncpg) and Procrastinate (on psycopg), all on the same server.

A side is opened on a schema name instead of a file: every run gets a fresh
schema, which `install` prepares with the queue's own tooling before any
side opens on it and `drop_schema` removes afterwards. Besides the SQLite
sides' methods, each has `enqueue_each(count)`, so the asynchronous peers
run their loop of single enqueues inside one event loop call, and `close()`,
so no connection outlives its run."""

import asyncio
import gc
import os
import subprocess
import sys
from types import SimpleNamespace

import psycopg

import probe
from apps import (
    ADD_CLAIM,
    MARK_RUNNING,
    RUNNING_UNDER,
    CountsTenants,
    DrovekTasks,
    FiresSchedules,
    RunsFanWorkflow,
    claim_rows,
)

POSTGRES_URL = (
    os.environ.get("DROVEK_BENCH_POSTGRES_URL")
    or os.environ.get("DROVEK_TEST_POSTGRES_URL")
    or "postgresql://postgres@127.0.0.1:5432/test"
)
NOOP = "bench.noop"
STAMP = "bench.stamp"


def admin_connection():
    return psycopg.connect(POSTGRES_URL, autocommit=True)


def drop_schema(schema):
    with admin_connection() as db:
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


class _Counting:
    """The harness's own connection, for the completion checks."""

    def _count(self, sql):
        if getattr(self, "_admin", None) is None:
            self._admin = admin_connection()
        return self._admin.execute(sql).fetchone()[0]

    def _close_admin(self):
        if getattr(self, "_admin", None) is not None:
            self._admin.close()
            self._admin = None


class DrovekPgSide(_Counting, CountsTenants, FiresSchedules, RunsFanWorkflow, DrovekTasks):
    name = "drovek-pg"
    label = "drovek"

    @staticmethod
    def install(schema):
        # A queue creates and migrates its schema as it opens.
        pass

    def __init__(self, schema, **settings):
        import drovek

        self.schema = schema
        self.options = {"backend": "postgres", "db_url": POSTGRES_URL, "schema": schema}
        self.queue = drovek.Queue(**self.options, **settings)
        self.tasks = SimpleNamespace(
            **{
                name: self.queue.task(name=f"bench.{name}")(getattr(probe, name))
                for name in ("noop", "stamp", *RunsFanWorkflow.TASKS, *FiresSchedules.TASKS)
            }
        )

    @staticmethod
    def take_statistics(schema):
        """What an autovacuum does after a burst of jobs: ANALYZE of each of
        the schema's tables."""
        with admin_connection() as db:
            tables = db.execute("SELECT tablename FROM pg_tables WHERE schemaname = %s", (schema,)).fetchall()
            for (table,) in tables:
                db.execute(f'ANALYZE "{schema}"."{table}"')

    def settled(self):
        # A finished job leaves the live table in the transaction that
        # stores its outcome; the held jobs stay.
        return self._count(f'SELECT count(*) FROM "{self.schema}".jobs') == self.held

    def _schema_connection(self):
        """A connection of the harness that finds the run's tables by name;
        it commits as it closes."""
        return psycopg.connect(POSTGRES_URL, options=f"-c search_path={self.schema}")

    def mark_running(self, ids, owner, now):
        jobs, claims = claim_rows(ids, owner, now)
        with self._schema_connection() as db, db.cursor() as cursor:
            cursor.executemany(MARK_RUNNING.replace("?", "%s"), jobs)
            cursor.executemany(ADD_CLAIM.replace("?", "%s"), claims)

    def running_under(self, owner):
        with self._schema_connection() as db:
            return db.execute(RUNNING_UNDER.replace("?", "%s"), (owner,)).fetchone()[0]

    def close(self):
        self._close_admin()
        # The queue's pool closes with the queue, which its tasks refer back to.
        self.tasks = self.queue = None
        gc.collect()


class PgQueuerSide(_Counting):
    name = "pgqueuer"
    label = "PgQueuer"
    # Its worker refuses a dequeue batch above half its task limit, so with
    # four tasks at a time it takes two jobs per dequeue.
    BATCH_SIZE = 2

    @staticmethod
    def install(schema):
        done = subprocess.run(
            [sys.executable, "-m", "pgqueuer", "--pg-dsn", POSTGRES_URL, "--schema", schema, "install"],
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            raise RuntimeError(f"PgQueuer's install failed (status {done.returncode}):\n{done.stderr}{done.stdout}")

    def __init__(self, schema, workers=1):
        import asyncpg
        from pgqueuer import PgQueuer

        self.schema = schema
        self.workers = workers
        self.loop = asyncio.new_event_loop()
        # Its schema setting is read once per process, and runs here change
        # schema: the connection's search path finds each run's objects.
        self.connection = self.loop.run_until_complete(
            asyncpg.connect(POSTGRES_URL, server_settings={"search_path": schema})
        )
        self.pgq = PgQueuer.from_asyncpg_connection(self.connection)

        async def noop(job):
            probe.noop()

        async def stamp(job):
            probe.stamp()

        self.pgq.entrypoint(NOOP)(noop)
        self.pgq.entrypoint(STAMP)(stamp)

    def enqueue_noop(self):
        self.loop.run_until_complete(self.pgq.queries.enqueue(NOOP, None))

    def enqueue_each(self, count):
        async def each():
            enqueue = self.pgq.queries.enqueue
            for _ in range(count):
                await enqueue(NOOP, None)

        self.loop.run_until_complete(each())

    def enqueue_noops(self, count):
        self.loop.run_until_complete(self.pgq.queries.enqueue([NOOP] * count, [None] * count, [0] * count))

    def enqueue_stamp(self):
        self.loop.run_until_complete(self.pgq.queries.enqueue(STAMP, None))

    def settled(self):
        # A finished job's row leaves its queue table.
        return self._count(f'SELECT count(*) FROM "{self.schema}".pgqueuer') == 0

    def run_worker(self):
        probe.watch_for_stop(lambda: self.loop.call_soon_threadsafe(self.pgq.shutdown.set))
        self.loop.run_until_complete(self.pgq.run(batch_size=self.BATCH_SIZE, max_concurrent_tasks=self.workers))

    def close(self):
        self._close_admin()
        self.loop.run_until_complete(self.connection.close())
        self.loop.close()


class ProcrastinateSide(_Counting):
    name = "procrastinate"
    label = "Procrastinate"

    @classmethod
    def install(cls, schema):
        with admin_connection() as db:
            db.execute(f'CREATE SCHEMA "{schema}"')
        side = cls(schema)
        try:
            side._open().schema_manager.apply_schema()
        finally:
            side.close()

    def __init__(self, schema, workers=1):
        import procrastinate

        self.schema = schema
        self.workers = workers
        self.opened = False
        connector = procrastinate.PsycopgConnector(
            conninfo=POSTGRES_URL, kwargs={"options": f"-c search_path={schema}"}
        )
        self.app = procrastinate.App(connector=connector)

        @self.app.task(name=NOOP)
        async def noop():
            probe.noop()

        self.noop = noop

    def _open(self):
        if not self.opened:
            self.app.open()
            self.opened = True
        return self.app

    def enqueue_noop(self):
        self._open()
        self.noop.defer()

    def enqueue_each(self, count):
        self._open()
        defer = self.noop.defer
        for _ in range(count):
            defer()

    def enqueue_noops(self, count):
        self._open()
        self.noop.batch_defer(*([{}] * count))

    def settled(self):
        # Finished jobs stay in the table with their final status.
        return self._count(
            f"SELECT count(*) FROM \"{self.schema}\".procrastinate_jobs WHERE status IN ('todo', 'doing')"
        ) == 0

    def run_worker(self):
        async def work():
            async with self.app.open_async():
                worker = asyncio.create_task(
                    self.app.run_worker_async(concurrency=self.workers, install_signal_handlers=False)
                )
                loop = asyncio.get_running_loop()
                # Cancelling the worker's task is its graceful stop.
                probe.watch_for_stop(lambda: loop.call_soon_threadsafe(worker.cancel))
                try:
                    await worker
                except asyncio.CancelledError:
                    pass

        asyncio.run(work())

    def close(self):
        self._close_admin()
        if self.opened:
            self.app.close()
            self.opened = False


PG_SIDES = (DrovekPgSide, PgQueuerSide, ProcrastinateSide)
SIDES = {side.name: side for side in PG_SIDES}
