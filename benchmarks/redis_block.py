"""The Redis block: drovek beside RQ and Dramatiq on one server, and the
redis-py floors. Every run starts on its side's database flushed, and
flushes it again when it ends, whatever happened."""

import measures
import redis_floors
from pg_block import enqueue_batched, enqueue_single
from redis_apps import REDIS_SIDES, DrovekRedisSide, DramatiqSide, RqSide

WORKER_THREADS = 4
BATCH = 100
# (row key, True when higher is better)
ROWS = (
    ("enqueue_single", True),
    ("enqueue_batch", True),
    ("end_to_end", True),
    ("latency_p50", False),
    ("latency_p99", False),
)
FLOORS = (("redis_single", "enqueue_single"), ("redis_batch", "enqueue_batch"))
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
            for side in REDIS_SIDES:
                rate = self.fresh(side, "single", lambda s: enqueue_single(side, s, p["redis_enqueue_single"]))
                record("redis_enqueue_single", side.name, rate)
                rate = self.fresh(side, "batch", lambda s: enqueue_batched(side, s, p["redis_enqueue_batches"], BATCH))
                record("redis_enqueue_batch", side.name, rate)
            for side in REDIS_SIDES:
                outcome = self.fresh(
                    side, "e2e",
                    lambda s: measures.end_to_end(side, s, p["redis_end_to_end"], settings, p["end_to_end_timeout"]),
                )
                record("redis_end_to_end", side.name, outcome)
            for side in REDIS_SIDES:
                outcome = self.fresh(side, "latency", lambda s: measures.latency(side, s, gaps, settings))
                record("redis_latency", side.name, outcome)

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
        floors = {key: median(key, "floor") for key, _ in FLOORS}
        drovek = DrovekRedisSide.name
        peers = {side.name: side.label for side in REDIS_SIDES if side is not DrovekRedisSide}

        def ahead(row, higher, peer):
            figures = rows[row]
            return figures[drovek] / figures[peer] if higher else figures[peer] / figures[drovek]

        e2e = rows["end_to_end"]
        targets = [
            *(
                {
                    "goal": f"drovek ahead of {label} on every row (worst row)",
                    "ratio": min(ahead(row, higher, peer) for row, higher in ROWS),
                    "at_least": 1.0,
                }
                for peer, label in peers.items()
            ),
            {
                "goal": "end-to-end against the faster peer",
                "ratio": e2e[drovek] / max(e2e[peer] for peer in peers),
                "at_least": 3.0,
            },
            {
                "goal": "single enqueue: SET+ZADD pipeline floor / drovek",
                "ratio": floors["redis_single"] / rows["enqueue_single"][drovek],
                "at_most": 2.0,
            },
            {
                "goal": "batch enqueue: 100-job pipeline floor / drovek",
                "ratio": floors["redis_batch"] / rows["enqueue_batch"][drovek],
                "at_most": 2.0,
            },
            {
                "goal": "idle enqueue->start p50, ms",
                "ratio": rows["latency_p50"][drovek],
                "at_most": LATENCY_P50_AT_MOST_MS,
                "unit": "ms",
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
                f"with {WORKER_THREADS} worker threads (default worker_timeout); Dramatiq has no batch enqueue, so its "
                f"batch row sends each message in turn. The same no-op everywhere, counting its calls in a file "
                f"shared by RQ's processes; medians of {self.p['repeats']} run(s); end-to-end over "
                f"{self.p['redis_end_to_end']:,} jobs until the last completion is stored; latency over "
                f"{self.p['latency_samples']} jobs from the harness, each after {lo * 1000:.0f}-{hi * 1000:.0f} ms "
                f"idle; floors through redis-py, plain pipelines."
            ),
        }
