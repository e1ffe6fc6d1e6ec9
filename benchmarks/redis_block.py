"""The Redis block: drovek beside RQ and Dramatiq on one server, and the
redis-py floors. Every run starts on its side's database emptied, and
empties it again when it ends, whatever happened."""

import statistics

import counts
import measures
import peer_block
import redis_floors
import redis_topic_floors
import redis_topics
import schedules
import waiting
import workflows
from peer_block import BATCH, WORKER_THREADS
from redis_apps import REDIS_SIDES, DrovekRedisSide, DramatiqSide, RqSide, redis_url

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
# drovek's topic rows (drovek only: the peers have no topics), each under
# the key its runs are recorded by, and their floors.
TOPIC_ROWS = (("publish", "redis_publish"), ("lease_ack", "redis_lease_ack"), ("lease_ack_behind", "redis_lease_ack_behind"))
TOPIC_FLOORS = (("redis_xadd", "publish"), ("redis_group", "lease_ack"))
# Leasing behind acknowledged messages no purge has removed yet: at most
# this much slower than leasing alone.
BEHIND_SLOWDOWN_AT_MOST = 1.3
# drovek claiming up to 32 due jobs per script call (its scheduler_batch_size),
# still running 4 at a time; the peers keep their settings of the row above.
CLAIM_BATCH = 32
LATENCY_P50_AT_MOST_MS = 5.0


class RedisBlock:
    def __init__(self, bench):
        self.bench = bench
        self.p = bench.p

    def fresh(self, side_cls, label, measure):
        """`measure(path)` on the side's database, emptied before and after;
        the path names the run and holds the no-op's call count."""
        side_cls.flush()
        try:
            return measure(self.bench.db(f"redis-{side_cls.name}-{label}"))
        finally:
            side_cls.give_back()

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
            peer_block.run_idle(self.bench, "redis_", DrovekRedisSide, self.fresh)
            self.run_topics()

    def run_topics(self):
        """One repeat of drovek's topic rows and their floors, all on drovek's
        database."""
        p, record = self.p, self.bench.record
        url, options, timeout = redis_url(DrovekRedisSide.DB), DrovekRedisSide.queue_options(), p["end_to_end_timeout"]
        rate = self.fresh(DrovekRedisSide, "floor_xadd", lambda _: redis_topic_floors.xadd_rate(url, p["redis_floor_xadd"]))
        record("redis_xadd", "floor", rate)
        rate = self.fresh(
            DrovekRedisSide, "floor_group", lambda _: redis_topic_floors.group_rate(url, p["redis_topic_messages"], timeout)
        )
        record("redis_group", "floor", rate)
        rate = self.fresh(DrovekRedisSide, "publish", lambda _: redis_topics.publish_rate(options, p["redis_publish"]))
        record("redis_publish", DrovekRedisSide.name, rate)
        rate = self.fresh(
            DrovekRedisSide, "lease_ack", lambda _: redis_topics.lease_ack_rate(options, p["redis_topic_messages"], timeout)
        )
        record("redis_lease_ack", DrovekRedisSide.name, rate)
        rate = self.fresh(
            DrovekRedisSide,
            "lease_ack_behind",
            lambda _: redis_topics.lease_ack_rate(
                options, p["redis_topic_messages"], timeout, acked_ahead=p["redis_topic_acked_ahead"]
            ),
        )
        record("redis_lease_ack_behind", DrovekRedisSide.name, rate)

    def paired(self, key, side, drovek_key):
        """The median over the repeats of `key`'s figure for `side` divided
        by drovek's figure under `drovek_key` in the same repeat."""
        runs = self.bench.runs
        ratios = [a / b for a, b in zip(runs[key][side], runs[drovek_key][DrovekRedisSide.name])]
        return statistics.median(ratios)

    def run_waiting(self):
        waiting.run(self.bench, "redis_", DrovekRedisSide, lambda label, measure: self.fresh(DrovekRedisSide, label, measure))

    def run_workflows(self):
        workflows.run(
            self.bench,
            "redis_",
            DrovekRedisSide,
            lambda label, measure: self.fresh(DrovekRedisSide, label, measure),
            first_looks=False,
        )

    def run_schedules(self):
        schedules.run(
            self.bench, "redis_", DrovekRedisSide, lambda label, measure: self.fresh(DrovekRedisSide, label, measure)
        )

    def run_counts(self):
        counts.run(
            self.bench, "redis_", DrovekRedisSide, lambda label, measure: self.fresh(DrovekRedisSide, label, measure)
        )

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
        for row, key in TOPIC_ROWS:
            rows[row] = {drovek: median(key, drovek)}
        floors = {key: median(key, "floor") for key, _ in FLOORS + TOPIC_FLOORS}
        labels = {side.name: side.label for side in REDIS_SIDES if side is not DrovekRedisSide}
        targets = peer_block.versus_peers(
            rows, drovek, labels, ROWS, CLAIM_BATCH,
            [
                ("single enqueue: SET+ZADD pipeline floor / drovek", floors["redis_single"], "enqueue_single"),
                ("batch enqueue: 100-job pipeline floor / drovek", floors["redis_batch"], "enqueue_batch"),
            ],
        )
        # The topic rows and their floors run back to back in each repeat:
        # the median of the repeats' own ratios, so that a load that comes
        # and goes between repeats does not pair one repeat's floor with
        # another's drovek.
        targets += [
            {"goal": "publish: one-XADD floor / drovek", "ratio": self.paired("redis_xadd", "floor", "redis_publish"),
             "at_most": peer_block.FLOOR_AT_MOST},
            {"goal": f"lease+ack by {redis_topics.CONSUMERS} processes: consumer-group floor / drovek",
             "ratio": self.paired("redis_group", "floor", "redis_lease_ack"), "at_most": peer_block.FLOOR_AT_MOST},
            {"goal": f"lease+ack behind {self.p['redis_topic_acked_ahead']:,} acknowledged: alone / behind",
             "ratio": self.paired("redis_lease_ack", drovek, "redis_lease_ack_behind"),
             "at_most": BEHIND_SLOWDOWN_AT_MOST},
        ]
        targets.append({
            "goal": "idle enqueue->start p50, ms",
            "ratio": rows["latency_p50"][drovek],
            "at_most": LATENCY_P50_AT_MOST_MS,
            "unit": "ms",
        })
        peer_block.judge(targets)
        peer_block.add_idle_row(rows, targets, self.bench, "redis_", drovek)
        lo, hi = self.p["idle_gap"]
        return {
            "sides": {side.name: side.label for side in REDIS_SIDES},
            "rows": rows,
            "floors": floors,
            "targets": targets,
            "settings_note": (
                f"Redis: one server, each side in a database of its own (drovek {DrovekRedisSide.DB}, "
                f"RQ {RqSide.DB}, Dramatiq {DramatiqSide.DB}), emptied before and after each run; "
                f"{WORKER_THREADS} at a time: "
                f"drovek one worker process with workers={WORKER_THREADS} (threads), RQ a worker pool of "
                f"{WORKER_THREADS} SimpleWorker processes (its quickest: its default worker forks a process per job), "
                f"Dramatiq one process "
                f"with {WORKER_THREADS} worker threads (default worker_timeout); in the row 'claims of {CLAIM_BATCH}' drovek "
                f"runs with scheduler_batch_size={CLAIM_BATCH} and the peers' figures are those of the row above; Dramatiq has no batch enqueue, so its "
                f"batch row sends each message in turn. The same no-op everywhere, counting its calls in a file "
                f"shared by RQ's processes; medians of {self.p['repeats']} run(s); end-to-end over "
                f"{self.p['redis_end_to_end']:,} jobs until the last completion is stored; latency over "
                f"{self.p['latency_samples']} jobs from the harness, each after {lo * 1000:.0f}-{hi * 1000:.0f} ms "
                f"idle; idle CPU over {self.p['idle_seconds']:g} s of a drovek worker with nothing it could claim; "
                f"floors through redis-py, plain pipelines.\n"
                f"Topics (drovek only): publish sends {self.p['redis_publish']:,} messages, one Queue.publish each, "
                f"to a declared log topic without subscriptions; its floor XADDs {self.p['redis_floor_xadd']:,} "
                f"stream entries of the same fields (the same pickled call, created_at), one per round trip. "
                f"Lease+ack: {self.p['redis_topic_messages']:,} messages published up front to one log "
                f"subscription, {redis_topics.CONSUMERS} processes each leasing {redis_topics.LEASE_BATCH} at a time "
                f"(no lease runs out) and acking each message, timed from their common start to the last one's end; "
                f"its floor: the same entries in one stream, {redis_topics.CONSUMERS} processes of one consumer group, "
                f"XREADGROUP COUNT {redis_topics.LEASE_BATCH} and one XACK per message. Both check that every "
                f"message was acked exactly once; each topic target is the median of the repeats' own ratios. 'Behind' runs the same lease+ack after "
                f"{self.p['redis_topic_acked_ahead']:,} messages the subscription has already acknowledged and "
                f"no purge has removed."
            ),
        }
