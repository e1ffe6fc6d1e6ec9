"""The Redis block: drovek beside RQ and Dramatiq on one server, and the
redis-py floors. Every run starts on its side's database flushed, and
flushes it again when it ends, whatever happened."""

import measures
import peer_block
import redis_floors
import waiting
from peer_block import BATCH, WORKER_THREADS
from redis_apps import REDIS_SIDES, DrovekRedisSide, DramatiqSide, RqSide

# (row key, True when higher is better)
ROWS = (
    ("enqueue_single", True),
    ("enqueue_batch", True),
    ("end_to_end", True),
    ("end_to_end_batched", True),
    ("latency_p50", False),
    ("latency_p99", False),
)
FLOORS = (("redis_single", "enqueue_single"), ("redis_batch", "enqueue_batch"))
# drovek claiming up to 32 due jobs per script call (its scheduler_batch_size),
# still running 4 at a time; the peers keep their settings of the row above.
CLAIM_BATCH = 32
LATENCY_P50_AT_MOST_MS = 5.0


class RedisBlock:
    def __init__(self, bench):
        self.bench = bench
        self.p = bench.p

    def fresh(self, side_cls, label, measure):
        """`measure(path)` on the side's database, flushed before and after;
        the path names the run and holds the no-op's call count."""
        side_cls.flush()
        try:
            return measure(self.bench.db(f"redis-{side_cls.name}-{label}"))
        finally:
            side_cls.flush()

    def run(self):
        p, record = self.p, self.bench.record
        settings = {"workers": WORKER_THREADS}
        gaps = measures.idle_gaps(p["latency_samples"], *p["idle_gap"])
        for _ in range(p["repeats"]):
            single = self.fresh(DrovekRedisSide, "floor_single", lambda _: redis_floors.single_pipelines(p["redis_floor_single"]))
            record("redis_single", "floor", single)
            batch = self.fresh(
                DrovekRedisSide, "floor_batch", lambda _: redis_floors.batched_pipelines(p["redis_floor_batches"], BATCH)
            )
            record("redis_batch", "floor", batch)
            peer_block.run_rows(self.bench, "redis_", REDIS_SIDES, CLAIM_BATCH, self.fresh)
            for side in REDIS_SIDES:
                outcome = self.fresh(side, "latency", lambda s: measures.latency(side, s, gaps, settings))
                record("redis_latency", side.name, outcome)

    def run_waiting(self):
        waiting.run(self.bench, "redis_", DrovekRedisSide, lambda label, measure: self.fresh(DrovekRedisSide, label, measure))

    def results(self):
        median = self.bench.median
        fields = {
            "enqueue_single": ("redis_enqueue_single", None),
            "enqueue_batch": ("redis_enqueue_batch", None),
            "end_to_end": ("redis_end_to_end", "jobs_per_sec"),
            "latency_p50": ("redis_latency", "p50_ms"),
            "latency_p99": ("redis_latency", "p99_ms"),
        }
        rows = {
            row: {side.name: median(key, side.name, field) for side in REDIS_SIDES}
            for row, (key, field) in fields.items()
        }
        drovek = DrovekRedisSide.name
        peer_block.add_batched_row(rows, median, "redis_", drovek)
        floors = {key: median(key, "floor") for key, _ in FLOORS}
        labels = {side.name: side.label for side in REDIS_SIDES if side is not DrovekRedisSide}
        targets = peer_block.versus_peers(
            rows, drovek, labels, ROWS, CLAIM_BATCH,
            [
                ("single enqueue: SET+ZADD pipeline floor / drovek", floors["redis_single"], "enqueue_single"),
                ("batch enqueue: 100-job pipeline floor / drovek", floors["redis_batch"], "enqueue_batch"),
            ],
        )
        targets.append({
            "goal": "idle enqueue->start p50, ms",
            "ratio": rows["latency_p50"][drovek],
            "at_most": LATENCY_P50_AT_MOST_MS,
            "unit": "ms",
        })
        peer_block.judge(targets)
        lo, hi = self.p["idle_gap"]
        return {
            "sides": {side.name: side.label for side in REDIS_SIDES},
            "rows": rows,
            "floors": floors,
            "targets": targets,
            "settings_note": (
                f"Redis: one server, each side in a database of its own (drovek {DrovekRedisSide.DB}, "
                f"RQ {RqSide.DB}, Dramatiq {DramatiqSide.DB}), flushed before each run; {WORKER_THREADS} at a time: "
                f"drovek one worker process with workers={WORKER_THREADS} (threads), RQ a worker pool of "
                f"{WORKER_THREADS} SimpleWorker processes (its quickest: its default worker forks a process per job), "
                f"Dramatiq one process "
                f"with {WORKER_THREADS} worker threads (default worker_timeout); in the row 'claims of {CLAIM_BATCH}' drovek "
                f"runs with scheduler_batch_size={CLAIM_BATCH} and the peers' figures are those of the row above; Dramatiq has no batch enqueue, so its "
                f"batch row sends each message in turn. The same no-op everywhere, counting its calls in a file "
                f"shared by RQ's processes; medians of {self.p['repeats']} run(s); end-to-end over "
                f"{self.p['redis_end_to_end']:,} jobs until the last completion is stored; latency over "
                f"{self.p['latency_samples']} jobs from the harness, each after {lo * 1000:.0f}-{hi * 1000:.0f} ms "
                f"idle; floors through redis-py, plain pipelines."
            ),
        }
