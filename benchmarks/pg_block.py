"""The PostgreSQL block: drovek beside PgQueuer and Procrastinate on one
server, and the psycopg floors. Every run gets a fresh schema, prepared by
the side's own tooling and dropped when the run ends, whatever happened."""

import os
import time

import measures
import pg_floors
import waiting
from pg_apps import PG_SIDES, DrovekPgSide, PgQueuerSide, drop_schema

WORKER_THREADS = 4
BATCH = 100
ROWS = ("enqueue_single", "enqueue_batch", "end_to_end", "end_to_end_batched")
# drovek claiming up to 32 due jobs per transaction (its scheduler_batch_size),
# still running 4 at a time; the peers keep their settings of the row above.
CLAIM_BATCH = 32
FLOORS = (("pg_single", "enqueue_single"), ("pg_batch", "enqueue_batch"))


def enqueue_single(side_cls, schema, count):
    """Jobs per second, one enqueue call per job."""
    side = side_cls(schema)
    try:
        side.enqueue_noop()  # the connection and statements warm before the clock runs
        started = time.perf_counter()
        side.enqueue_each(count)
        return count / (time.perf_counter() - started)
    finally:
        side.close()


def enqueue_batched(side_cls, schema, batches, size):
    """Jobs per second, `size` jobs per call."""
    side = side_cls(schema)
    try:
        side.enqueue_noops(size)
        started = time.perf_counter()
        for _ in range(batches):
            side.enqueue_noops(size)
        return batches * size / (time.perf_counter() - started)
    finally:
        side.close()


class PostgresBlock:
    def __init__(self, bench):
        self.bench = bench
        self.p = bench.p
        self.schemas = 0

    def fresh(self, side_cls, label, measure):
        """`measure(schema)` on a schema of its own, installed by the side."""
        self.schemas += 1
        schema = f"drovek_bench_{os.getpid()}_{self.schemas:03d}_{label}"
        try:
            side_cls.install(schema)
            return measure(schema)
        finally:
            drop_schema(schema)

    def run(self):
        p, record = self.p, self.bench.record
        settings = {"workers": WORKER_THREADS}
        for _ in range(p["repeats"]):
            single = self.fresh(DrovekPgSide, "floor_single", lambda s: pg_floors.single_insert_transactions(s, p["pg_floor_single"]))
            record("pg_single", "floor", single)
            batch = self.fresh(DrovekPgSide, "floor_batch", lambda s: pg_floors.batched_inserts(s, p["pg_floor_batches"], BATCH))
            record("pg_batch", "floor", batch)
            for side in PG_SIDES:
                rate = self.fresh(side, "single", lambda s: enqueue_single(side, s, p["pg_enqueue_single"]))
                record("pg_enqueue_single", side.name, rate)
                rate = self.fresh(side, "batch", lambda s: enqueue_batched(side, s, p["pg_enqueue_batches"], BATCH))
                record("pg_enqueue_batch", side.name, rate)
            for side in PG_SIDES:
                outcome = self.fresh(
                    side, "e2e",
                    lambda s: measures.end_to_end(side, s, p["pg_end_to_end"], settings, p["end_to_end_timeout"]),
                )
                record("pg_end_to_end", side.name, outcome)
            batched = {**settings, "scheduler_batch_size": CLAIM_BATCH}
            outcome = self.fresh(
                DrovekPgSide, "e2e_batched",
                lambda s: measures.end_to_end(DrovekPgSide, s, p["pg_end_to_end"], batched, p["end_to_end_timeout"]),
            )
            record("pg_end_to_end_batched", DrovekPgSide.name, outcome)

    def run_waiting(self):
        waiting.run(self.bench, "pg_", DrovekPgSide, lambda label, measure: self.fresh(DrovekPgSide, label, measure))

    def results(self):
        median = self.bench.median
        fields = {"end_to_end": "jobs_per_sec"}
        rows = {
            row: {side.name: median(f"pg_{row}", side.name, fields.get(row)) for side in PG_SIDES}
            for row in ROWS
            if row != "end_to_end_batched"
        }
        rows["end_to_end_batched"] = {
            **rows["end_to_end"],
            DrovekPgSide.name: median("pg_end_to_end_batched", DrovekPgSide.name, "jobs_per_sec"),
        }
        floors = {key: median(key, "floor") for key, _ in FLOORS}
        drovek = DrovekPgSide.name
        labels = {side.name: side.label for side in PG_SIDES if side is not DrovekPgSide}
        peers = list(labels)
        worst = {peer: min(rows[row][drovek] / rows[row][peer] for row in ROWS) for peer in peers}
        e2e = rows["end_to_end"]
        targets = [
            *(
                {"goal": f"drovek ahead of {label} on every row (worst row)", "ratio": worst[peer], "at_least": 1.0}
                for peer, label in labels.items()
            ),
            {
                "goal": "end-to-end against the faster peer",
                "ratio": e2e[drovek] / max(e2e[peer] for peer in peers),
                "at_least": 3.0,
            },
            {
                "goal": f"end-to-end, claims of {CLAIM_BATCH}, against the faster peer",
                "ratio": rows["end_to_end_batched"][drovek] / max(e2e[peer] for peer in peers),
                "at_least": 3.0,
            },
            {
                "goal": "single enqueue: one-row insert floor / drovek",
                "ratio": floors["pg_single"] / rows["enqueue_single"][drovek],
                "at_most": 2.0,
            },
            {
                "goal": "batch enqueue: 100-row insert floor / drovek",
                "ratio": floors["pg_batch"] / rows["enqueue_batch"][drovek],
                "at_most": 2.0,
            },
        ]
        for target in targets:
            # "Ahead" is strictly ahead; the other bounds include the bound.
            if "at_most" in target:
                target["met"] = target["ratio"] <= target["at_most"]
            elif target["at_least"] == 1.0:
                target["met"] = target["ratio"] > 1.0
            else:
                target["met"] = target["ratio"] >= target["at_least"]
        return {
            "sides": {side.name: side.label for side in PG_SIDES},
            "rows": rows,
            "floors": floors,
            "targets": targets,
            "settings_note": (
                f"PostgreSQL: one server, a fresh schema per run (each queue's own install), dropped after; "
                f"{WORKER_THREADS} at a time in one worker process each side: drovek workers={WORKER_THREADS}, "
                f"PgQueuer max_concurrent_tasks={WORKER_THREADS} batch_size={PgQueuerSide.BATCH_SIZE}, "
                f"Procrastinate concurrency={WORKER_THREADS}; in the row 'claims of {CLAIM_BATCH}' drovek runs with "
                f"scheduler_batch_size={CLAIM_BATCH} and the peers' figures are those of the row above; the peers' no-op is a coroutine on their event loop, "
                f"drovek's a function on its threads; medians of {self.p['repeats']} run(s); "
                f"end-to-end over {self.p['pg_end_to_end']:,} jobs, "
                f"until the last completion is stored; floors through psycopg, prepared, autocommit."
            ),
        }

