"""One run of each measure for one side. Every run starts on a fresh
database file of its own."""

import contextlib
import math
import random
import statistics
import time

import probe
from worker_process import WorkerProcess

# How long to wait for a whole end-to-end run before calling it broken.
END_TO_END_TIMEOUT = 240
# How long the harness may wait for the stored completion after the last
# task returned, polling the file (only then, so the run is not disturbed).
SETTLE_TIMEOUT = 30
SETTLE_POLL = 0.001
PREFILL_CHUNK = 1000
# How long a worker fed while it runs sits idle before the clock starts: past
# its start-up, its workflow tracker's first look at the store included.
FED_WORKER_SETTLE = 1.0


def enqueue_single(side_cls, db_path, count):
    """Jobs per second, one enqueue call per job."""
    side = side_cls(db_path)
    side.enqueue_noop()  # opens the file's first write before the clock runs
    started = time.perf_counter()
    for _ in range(count):
        side.enqueue_noop()
    return count / (time.perf_counter() - started)


def enqueue_batched(side_cls, db_path, batches, size):
    """Jobs per second, `size` jobs per call."""
    side = side_cls(db_path)
    side.enqueue_noops(size)
    started = time.perf_counter()
    for _ in range(batches):
        side.enqueue_noops(size)
    return batches * size / (time.perf_counter() - started)


@contextlib.contextmanager
def _opened(side_cls, db_path):
    side = side_cls(db_path)
    try:
        yield side
    finally:
        # The PostgreSQL sides hold connections that must go before their
        # schema is dropped.
        if hasattr(side, "close"):
            side.close()


def _wait_settled(side_cls, side):
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while not side.settled():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{side_cls.name}: jobs still live {SETTLE_TIMEOUT}s after the last task ran")
        time.sleep(SETTLE_POLL)


def end_to_end(side_cls, db_path, count, settings, timeout=END_TO_END_TIMEOUT, task="noop", waiting=0, foreign=0,
               unclaimable=0):
    """`count` jobs of `task` enqueued up front, then one worker process runs
    them all: jobs per second from the worker starting to the last
    completion, and the worker's peak resident memory. `waiting` jobs (drovek
    only), ahead of them in priority but waiting on a parent that never
    runs, are enqueued first and stay; so are `foreign` jobs (drovek on
    Redis), due and ahead of them in the same queue but of another
    namespace than the worker's. `unclaimable` jobs (drovek on Redis), due
    and ahead of them, have lost their payload keys: the worker sets each
    aside on the way, and the run also gives the longest the server kept a
    client's PING waiting meanwhile."""
    with _opened(side_cls, db_path) as side:
        if waiting:
            side.enqueue_waiting(waiting)
        if foreign:
            side.enqueue_foreign(foreign)
        if unclaimable:
            side.enqueue_unclaimable(unclaimable)
        pings = side.watch_pings() if unclaimable else contextlib.nullcontext()
        for start in range(0, count, PREFILL_CHUNK):
            chunk = min(PREFILL_CHUNK, count - start)
            # Only the SQLite sides know tasks other than the no-op.
            if task == "noop":
                side.enqueue_noops(chunk)
            else:
                side.enqueue_many(task, chunk)
        with pings as watch:
            # Each job set aside is logged as an ERROR.
            log_path = f"{db_path}.worker.log" if unclaimable else None
            worker = WorkerProcess(side_cls.name, db_path, settings, expected=count, log_path=log_path)
            try:
                worker.expect("last_call", timeout=timeout)
                _wait_settled(side_cls, side)
                finished = time.monotonic()
                peak_kib = worker.stop()
            finally:
                worker.kill()
    seconds = finished - worker.ready_at
    outcome = {"jobs_per_sec": count / seconds, "seconds": seconds, "peak_rss_mib": peak_kib / 1024}
    if unclaimable:
        outcome["longest_ping_ms"] = watch.longest_ms
    if side_cls.name == "drovek":
        stats = worker.storage_stats()
        outcome["writer_busy_share"] = stats["writer_busy_seconds"] / seconds
        outcome["log_pages_per_job"] = stats["log_pages"] / count
        outcome["commits_per_job"] = stats["commits"] / count
    return outcome


def fed_end_to_end(side_cls, db_path, count, settings, timeout=END_TO_END_TIMEOUT):
    """`count` no-op jobs enqueued in one call to a worker process already
    running and idle: seconds from the enqueue to the last completion stored."""
    with _opened(side_cls, db_path) as side:
        worker = WorkerProcess(side_cls.name, db_path, settings, expected=count)
        try:
            time.sleep(FED_WORKER_SETTLE)
            started = time.monotonic()
            side.enqueue_noops(count)
            worker.expect("last_call", timeout=timeout)
            _wait_settled(side_cls, side)
            finished = time.monotonic()
            worker.stop()
        finally:
            worker.kill()
    return {"seconds": finished - started}


def fan_workflow_end_to_end(side_cls, db_path, items, settings, timeout=END_TO_END_TIMEOUT):
    """The side's fan-out/fan-in workflow over `items` submitted to a worker
    process already running and idle: seconds from the submit until the
    wait returns the run's final state, which must be "completed"."""
    with _opened(side_cls, db_path) as side:
        workflow = side.fan_workflow(items)
        worker = WorkerProcess(side_cls.name, db_path, settings)
        try:
            time.sleep(FED_WORKER_SETTLE)
            started = time.monotonic()
            state = workflow.submit().wait(timeout=timeout)
            finished = time.monotonic()
            worker.stop()
        finally:
            worker.kill()
    if state != "completed":
        raise RuntimeError(f"{side_cls.name}: the fan-out/fan-in workflow over {items} items ended {state}")
    return {"seconds": finished - started}


def idle_cpu(side_cls, db_path, waiting, settings, settle, seconds, running_elsewhere=0):
    """The CPU a worker process spends, in % of one core, sitting for
    `seconds` (after `settle` seconds) over `waiting` jobs that wait on a
    parent that never runs, with nothing it could claim (drovek only); and
    beside `running_elsewhere` jobs that another live worker runs, which it
    must leave to that worker."""
    with _opened(side_cls, db_path) as side:
        side.enqueue_waiting(waiting)
        beside = side.running_elsewhere(running_elsewhere) if running_elsewhere else contextlib.nullcontext()
        with beside:
            worker = WorkerProcess(side_cls.name, db_path, settings)
            try:
                time.sleep(settle)
                used_before, started = worker.cpu_seconds(), time.monotonic()
                time.sleep(seconds)
                used, elapsed = worker.cpu_seconds() - used_before, time.monotonic() - started
                worker.stop()
            finally:
                worker.kill()
        if not side.settled():
            raise RuntimeError(f"{side_cls.name}: a job waiting on its held parent left the live table")
    return 100 * used / elapsed


def schedule_lateness(side_cls, store, not_due, fires, settings):
    """How late the body of each fire of a schedule firing every second
    starts past the second it fires for, on a worker process sitting idle,
    behind `not_due` schedules that do not come due in the run (drovek
    only): median and worst in milliseconds over `fires` fires, the first
    one left out (it may have come due while the worker started)."""
    with _opened(side_cls, store) as side:
        side.register_schedules(not_due)
        worker = WorkerProcess(side_cls.name, store, settings)
        try:
            reports = [worker.expect("fire", timeout=30) for _ in range(fires + 1)]
            worker.stop()
        finally:
            worker.kill()
        # The job's key ends with the instant it fires for, in ms.
        late = [report["t"] * 1000 - int(side.queue.get_job(report["job"]).unique_key.rsplit(":", 1)[1])
                for report in reports[1:]]
    return {"p50_ms": statistics.median(late), "max_ms": max(late), "samples_ms": late}


def tenant_counts(side_cls, store, beside, tenant_jobs, calls):
    """How long a tenant's counts take (drovek only): `stats()` and
    `stats_by_queue()` of a queue with a namespace holding `tenant_jobs`
    pending jobs, beside `beside` pending jobs of another namespace in the
    same queue; median and worst in milliseconds over `calls` calls of each,
    after one of each that is left out."""
    with _opened(side_cls, store) as side:
        if beside:
            other = side.tenant("bench.other").task(name="bench.noop")(probe.counted_noop)
            for start in range(0, beside, PREFILL_CHUNK):
                other.map([()] * min(PREFILL_CHUNK, beside - start))
        tenant = side.tenant("bench.tenant")
        tenant.task(name="bench.noop")(probe.counted_noop).map([()] * tenant_jobs)
        out = {}
        for key, count in (("stats", tenant.stats), ("by_queue", lambda: tenant.stats_by_queue("default"))):
            if count()["pending"] != tenant_jobs:
                raise RuntimeError(f"{side_cls.name}: the tenant counts {count()} of its {tenant_jobs} jobs")
            took = []
            for _ in range(calls):
                started = time.perf_counter()
                count()
                took.append((time.perf_counter() - started) * 1000)
            out[f"{key}_p50_ms"] = statistics.median(took)
            out[f"{key}_max_ms"] = max(took)
    return out


def percentile(values, fraction):
    """Nearest-rank percentile: a value that was actually observed."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def idle_gaps(samples, low, high, seed=7):
    """The idle pause before each job, the same sequence for both sides."""
    rng = random.Random(seed)
    return [rng.uniform(low, high) for _ in range(samples)]


def latency(side_cls, db_path, gaps, settings):
    """Enqueue to task start, one job at a time, each enqueued after the
    worker has sat idle for a while: p50 and p99 in milliseconds."""
    with _opened(side_cls, db_path) as side:
        worker = WorkerProcess(side_cls.name, db_path, settings)
        waits = []
        try:
            for gap in gaps:
                time.sleep(gap)
                enqueued = time.monotonic()
                side.enqueue_stamp()
                waits.append(worker.expect("start", timeout=30)["t"] - enqueued)
            worker.stop()
        finally:
            worker.kill()
    ms = [w * 1000 for w in waits]
    return {"p50_ms": statistics.median(ms), "p99_ms": percentile(ms, 0.99), "samples_ms": ms}
