"""The PostgreSQL block: drovek beside PgQueuer and Procrastinate on one
server, and the psycopg floors. Every run gets a fresh schema, prepared by
the side's own tooling and dropped when the run ends, whatever happened."""

import os

import counts
import measures
import peer_block
import pg_floors
import schedules
import waiting
import workflows
from peer_block import BATCH, WORKER_THREADS
from pg_apps import PG_SIDES, DrovekPgSide, PgQueuerSide, drop_schema

ROWS = ("enqueue_single", "enqueue_batch", "end_to_end", "end_to_end_batched")
# drovek claiming up to 32 due jobs per transaction (its scheduler_batch_size),
# still running 4 at a time; the peers keep their settings of the row above.
CLAIM_BATCH = 32
FLOORS = (("pg_single", "enqueue_single"), ("pg_batch", "enqueue_batch"))
# PostgreSQL's own goals: end to end at least 2x the faster peer at the
# defaults and 4x claiming 32 at a time, each enqueue within 1.3x of the
# server's floor, the notification included.
END_TO_END_AT_LEAST = 2.0
BATCHED_AT_LEAST = 4.0
FLOOR_AT_MOST = 1.3
# Enqueue to start on an idle worker, drovek beside PgQueuer (both woken by
# the server's notifications).
LATENCY_SIDES = (DrovekPgSide, PgQueuerSide)
LATENCY_P50_AT_MOST_MS = 5.0
LATENCY_P99_AT_MOST_MS = 25.0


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
        for _ in range(p["repeats"]):
            single = self.fresh(DrovekPgSide, "floor_single", lambda s: pg_floors.single_insert_transactions(s, p["pg_floor_single"]))
            record("pg_single", "floor", single)
            batch = self.fresh(DrovekPgSide, "floor_batch", lambda s: pg_floors.batched_inserts(s, p["pg_floor_batches"], BATCH))
            record("pg_batch", "floor", batch)
            peer_block.run_rows(self.bench, "pg_", PG_SIDES, CLAIM_BATCH, self.fresh)
            self.run_idle()

    def run_idle(self):
        """One repeat of the idle rows: enqueue to start, and an idle drovek
        worker's CPU with nothing stored it could claim."""
        p, record = self.p, self.bench.record
        settings = {"workers": WORKER_THREADS}
        gaps = measures.idle_gaps(p["latency_samples"], *p["idle_gap"])
        for side in LATENCY_SIDES:
            outcome = self.fresh(side, "latency", lambda s: measures.latency(side, s, gaps, settings))
            record("pg_latency", side.name, outcome)
        peer_block.run_idle(self.bench, "pg_", DrovekPgSide, self.fresh)

    def run_waiting(self):
        def fresh(label, measure):
            return self.fresh(DrovekPgSide, label, measure)

        waiting.run(self.bench, "pg_", DrovekPgSide, fresh)
        waiting.run_warm(self.bench, "pg_", DrovekPgSide, fresh)

    def run_workflows(self):
        workflows.run(self.bench, "pg_", DrovekPgSide, lambda label, measure: self.fresh(DrovekPgSide, label, measure))

    def run_schedules(self):
        schedules.run(self.bench, "pg_", DrovekPgSide, lambda label, measure: self.fresh(DrovekPgSide, label, measure))

    def run_counts(self):
        counts.run(self.bench, "pg_", DrovekPgSide, lambda label, measure: self.fresh(DrovekPgSide, label, measure))

    def results(self):
        median = self.bench.median
        fields = {"end_to_end": "jobs_per_sec"}
        rows = {
            row: {side.name: median(f"pg_{row}", side.name, fields.get(row)) for side in PG_SIDES}
            for row in ROWS
            if row != "end_to_end_batched"
        }
        drovek = DrovekPgSide.name
        peer_block.add_batched_row(rows, median, "pg_", drovek)
        for row, field in (("latency_p50", "p50_ms"), ("latency_p99", "p99_ms")):
            rows[row] = {side.name: median("pg_latency", side.name, field) for side in LATENCY_SIDES}
        floors = {key: median(key, "floor") for key, _ in FLOORS}
        labels = {side.name: side.label for side in PG_SIDES if side is not DrovekPgSide}
        targets = peer_block.judge(
            peer_block.versus_peers(
                rows, drovek, labels, [(row, True) for row in ROWS], CLAIM_BATCH,
                [
                    ("single enqueue: one-row insert floor / drovek", floors["pg_single"], "enqueue_single"),
                    ("batch enqueue: 100-row insert floor / drovek", floors["pg_batch"], "enqueue_batch"),
                ],
                end_to_end_at_least=END_TO_END_AT_LEAST, batched_at_least=BATCHED_AT_LEAST,
                floor_at_most=FLOOR_AT_MOST,
            )
            + [
                {"goal": "idle enqueue->start p50, ms", "ratio": rows["latency_p50"][drovek],
                 "at_most": LATENCY_P50_AT_MOST_MS, "unit": "ms"},
                {"goal": "idle enqueue->start p99, ms", "ratio": rows["latency_p99"][drovek],
                 "at_most": LATENCY_P99_AT_MOST_MS, "unit": "ms"},
            ]
        )
        peer_block.add_idle_row(rows, targets, self.bench, "pg_", drovek)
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
                f"until the last completion is stored; floors through psycopg, prepared, autocommit; "
                f"latency (drovek and PgQueuer) over {self.p['latency_samples']} jobs from the harness, each after "
                f"{self.p['idle_gap'][0] * 1000:.0f}-{self.p['idle_gap'][1] * 1000:.0f} ms idle; idle CPU over "
                f"{self.p['idle_seconds']:g} s of a drovek worker with nothing it could claim."
            ),
        }

