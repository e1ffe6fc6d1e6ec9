"""What the blocks of drovek beside peers on one server (PostgreSQL, Redis)
share: the enqueue and end-to-end rows, the CPU of an idle worker, and the
goals: ahead of each peer on every row, end-to-end at least 3x the faster
peer (also with batched claims), each enqueue within 2x of what the server
allows, unless the block sets goals of its own, and the idle worker under
1% of a core."""

import time

import measures
import report
import waiting

WORKER_THREADS = 4
BATCH = 100

END_TO_END_AT_LEAST = 3.0
FLOOR_AT_MOST = 2.0
# An idle drovek worker, with nothing stored it could claim: under this
# share of one core, in %.
IDLE_CPU_BELOW = 1.0


def enqueue_single(side_cls, store, count):
    """Jobs per second, one enqueue call per job."""
    side = side_cls(store)
    try:
        side.enqueue_noop()  # the connection and statements warm before the clock runs
        started = time.perf_counter()
        side.enqueue_each(count)
        return count / (time.perf_counter() - started)
    finally:
        side.close()


def enqueue_batched(side_cls, store, batches, size):
    """Jobs per second, `size` jobs per call."""
    side = side_cls(store)
    try:
        side.enqueue_noops(size)
        started = time.perf_counter()
        for _ in range(batches):
            side.enqueue_noops(size)
        return batches * size / (time.perf_counter() - started)
    finally:
        side.close()


def run_rows(bench, prefix, sides, claim_batch, fresh):
    """One repeat of the enqueue and end-to-end rows, recorded under
    `prefix`; `fresh(side, label, measure)` gives `measure` a store of its
    own. drovek, the first side, also runs end to end claiming up to
    `claim_batch` jobs at a time."""
    p, record = bench.p, bench.record
    settings = {"workers": WORKER_THREADS}
    for side in sides:
        rate = fresh(side, "single", lambda s: enqueue_single(side, s, p[f"{prefix}enqueue_single"]))
        record(f"{prefix}enqueue_single", side.name, rate)
        rate = fresh(side, "batch", lambda s: enqueue_batched(side, s, p[f"{prefix}enqueue_batches"], BATCH))
        record(f"{prefix}enqueue_batch", side.name, rate)
    for side in sides:
        outcome = fresh(
            side, "e2e",
            lambda s: measures.end_to_end(side, s, p[f"{prefix}end_to_end"], settings, p["end_to_end_timeout"]),
        )
        record(f"{prefix}end_to_end", side.name, outcome)
    drovek = sides[0]
    batched = {**settings, "scheduler_batch_size": claim_batch}
    outcome = fresh(
        drovek, "e2e_batched",
        lambda s: measures.end_to_end(drovek, s, p[f"{prefix}end_to_end"], batched, p["end_to_end_timeout"]),
    )
    record(f"{prefix}end_to_end_batched", drovek.name, outcome)


def run_idle(bench, prefix, drovek, fresh):
    """One repeat of the idle row: the CPU a drovek worker spends with
    nothing stored it could claim, recorded under `prefix`."""
    p = bench.p
    percent = fresh(
        drovek, "idle",
        lambda s: measures.idle_cpu(drovek, s, 0, {"workers": WORKER_THREADS}, p["idle_settle"], p["idle_seconds"]),
    )
    bench.record(f"{prefix}idle_cpu", drovek.name, percent)


def add_idle_row(rows, targets, bench, prefix, drovek):
    """The idle row (drovek's figure alone) and its goal, judged."""
    percent = waiting.idle_percent(bench, f"{prefix}idle_cpu", drovek)
    rows["idle_cpu"] = {drovek: percent}
    targets.append({"goal": "idle worker, nothing to claim, % of a core", "ratio": percent, "below": IDLE_CPU_BELOW,
                    "unit": "%", "met": percent < IDLE_CPU_BELOW})


def add_batched_row(rows, median, prefix, drovek):
    """The row of drovek claiming in batches, beside the peers' figures of
    the end-to-end row."""
    rows["end_to_end_batched"] = {
        **rows["end_to_end"],
        drovek: median(f"{prefix}end_to_end_batched", drovek, "jobs_per_sec"),
    }


def versus_peers(rows, drovek, labels, ahead_rows, claim_batch, floors, end_to_end_at_least=END_TO_END_AT_LEAST,
                 batched_at_least=END_TO_END_AT_LEAST, floor_at_most=FLOOR_AT_MOST):
    """`rows[row][side]` the figures, `labels` the peers' names by side,
    `ahead_rows` (row, True when higher is better) the rows drovek must
    lead, `floors` (goal, floor figure, row it bounds); a block may set
    goals of its own for the end-to-end rows and the floors."""

    def worst(peer):
        return min(report.advantage(rows[row][drovek], rows[row][peer], higher) for row, higher in ahead_rows)

    fastest_peer = max(rows["end_to_end"][peer] for peer in labels)
    return [
        *(
            {"goal": f"drovek ahead of {label} on every row (worst row)", "ratio": worst(peer), "at_least": 1.0}
            for peer, label in labels.items()
        ),
        {
            "goal": "end-to-end against the faster peer",
            "ratio": rows["end_to_end"][drovek] / fastest_peer,
            "at_least": end_to_end_at_least,
        },
        {
            "goal": f"end-to-end, claims of {claim_batch}, against the faster peer",
            "ratio": rows["end_to_end_batched"][drovek] / fastest_peer,
            "at_least": batched_at_least,
        },
        *(
            {"goal": goal, "ratio": floor / rows[row][drovek], "at_most": floor_at_most}
            for goal, floor, row in floors
        ),
    ]


def judge(targets):
    """Marks each target met or missed; the list, for chaining."""
    for target in targets:
        # "Ahead" is strictly ahead; the other bounds include the bound.
        if "at_most" in target:
            target["met"] = target["ratio"] <= target["at_most"]
        elif target["at_least"] == 1.0:
            target["met"] = target["ratio"] > 1.0
        else:
            target["met"] = target["ratio"] >= target["at_least"]
    return targets
