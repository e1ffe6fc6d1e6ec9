"""drovek against huey (both on SQLite), against PgQueuer and Procrastinate
(all three on PostgreSQL), against RQ and Dramatiq (all three on Redis),
against the machine's floors, and its remote executor against its local
prefork pool.

Each measure runs `repeats` times on fresh database files (fresh schemas on
PostgreSQL); the table shows the medians and results/latest.json keeps every
run. Any measurement that breaks ends the run with a non-zero status."""

import argparse
import datetime
import importlib.metadata
import json
import math
import os
import platform
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

import counts
import floors
import measures
import peer_block
import pg_apps
import probe
import redis_apps
import report
import schedules
import waiting
import workflows
from apps import DrovekPreforkSide, DrovekSide, HueyNoSyncSide, HueyProcessSide, HueySide
from executor_block import ExecutorBlock
from pg_apps import DrovekPgSide
from pg_block import PostgresBlock
from redis_apps import DrovekRedisSide
from redis_block import RedisBlock

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER_THREADS = 4
BATCH = 100
# The settings the README gives for throughput; huey runs with as many
# worker threads (it has no batch setting).
THROUGHPUT_SETTINGS = {"workers": 64, "scheduler_batch_size": 32}

PROFILES = {
    "full": dict(
        repeats=3,
        enqueue_single=3000,
        enqueue_batches=60,
        end_to_end=20000,
        latency_samples=24,
        idle_gap=(0.05, 0.4),
        floor_single=5000,
        floor_batches=100,
        python_calls=2_000_000,
        batch_sizes=(1, 8, 32, 64),
        sweep_min_jobs=1000,
        sweep_seconds=2,
        full_sync_jobs=2000,
        end_to_end_timeout=240,
        pg_enqueue_single=2000,
        pg_enqueue_batches=50,
        pg_end_to_end=10000,
        pg_floor_single=3000,
        pg_floor_batches=100,
        process_noop_jobs=20000,
        process_cpu_jobs=2000,
        waiting_jobs=1000,
        waiting_ahead=5000,
        foreign_ahead=5000,
        unclaimable_ahead=10000,
        idle_waiting=10000,
        running_elsewhere=5000,
        idle_settle=1.0,
        idle_seconds=3.0,
        workflow_items=1000,
        workflow_failed_runs=50_000,
        schedules_not_due=5000,
        schedule_fires=10,
        executor_jobs=2000,
        redis_enqueue_single=3000,
        redis_enqueue_batches=60,
        redis_end_to_end=10000,
        redis_floor_single=5000,
        redis_floor_batches=100,
        redis_publish=3000,
        redis_floor_xadd=5000,
        redis_topic_messages=4000,
        redis_topic_acked_ahead=5000,
        counts_beside=100_000,
        counts_calls=50,
    ),
    "smoke": dict(
        repeats=1,
        enqueue_single=100,
        enqueue_batches=3,
        end_to_end=300,
        latency_samples=4,
        idle_gap=(0.02, 0.1),
        floor_single=200,
        floor_batches=3,
        python_calls=10_000,
        batch_sizes=(1, 8),
        sweep_min_jobs=200,
        sweep_seconds=0.5,
        full_sync_jobs=100,
        end_to_end_timeout=45,
        pg_enqueue_single=50,
        pg_enqueue_batches=2,
        pg_end_to_end=200,
        pg_floor_single=100,
        pg_floor_batches=3,
        process_noop_jobs=300,
        process_cpu_jobs=100,
        waiting_jobs=100,
        waiting_ahead=500,
        foreign_ahead=500,
        unclaimable_ahead=200,
        idle_waiting=1000,
        running_elsewhere=500,
        idle_settle=0.5,
        idle_seconds=0.5,
        workflow_items=50,
        workflow_failed_runs=2000,
        schedules_not_due=500,
        schedule_fires=3,
        executor_jobs=100,
        redis_enqueue_single=100,
        redis_enqueue_batches=3,
        redis_end_to_end=200,
        redis_floor_single=200,
        redis_floor_batches=3,
        redis_publish=100,
        redis_floor_xadd=200,
        redis_topic_messages=200,
        redis_topic_acked_ahead=300,
        counts_beside=2000,
        counts_calls=5,
    ),
}
# Processes against threads: 4 prefork children, 4 huey process workers and
# the native pool's 4 threads, each on a no-op job and a CPU-bound one.
PROCESS_RUNS = (
    ("process_noop", DrovekPreforkSide, "counted_noop"),
    ("process_noop", HueyProcessSide, "counted_noop"),
    ("process_cpu", DrovekPreforkSide, "burn"),
    ("process_cpu", DrovekSide, "burn"),
)

# The peer is measured not waiting for the disk, its quickest setting. As
# installed it waits on every commit, too slowly for the full sizes here, so
# that setting gets rows of its own at smaller sizes (a quarter of the
# enqueue counts; `full_sync_jobs` end to end).
SIDES = (DrovekSide, HueyNoSyncSide)
FULL_SYNC_SHARE = 4


class Bench:
    def __init__(self, profile, workdir):
        self.p = profile
        self.workdir = workdir
        self.files = 0
        self.runs = {}

    def db(self, label):
        self.files += 1
        return os.path.join(self.workdir, f"{self.files:03d}-{label}.db")

    def record(self, key, side, value):
        self.runs.setdefault(key, {}).setdefault(side, []).append(value)

    def timed(self, title, fn):
        started = time.monotonic()
        fn()
        print(f"  {title}: {time.monotonic() - started:.1f}s", flush=True)

    def run_enqueue(self):
        p = self.p
        sizes = {side: (p["enqueue_single"], p["enqueue_batches"]) for side in SIDES}
        sizes[HueySide] = (max(1, p["enqueue_single"] // FULL_SYNC_SHARE), max(1, p["enqueue_batches"] // FULL_SYNC_SHARE))
        for _ in range(p["repeats"]):
            for side, (single, batches) in sizes.items():
                self.record("enqueue_single", side.name, measures.enqueue_single(side, self.db("single"), single))
                self.record("enqueue_batch", side.name, measures.enqueue_batched(side, self.db("batch"), batches, BATCH))

    def run_end_to_end(self):
        settings = {"workers": WORKER_THREADS}
        for _ in range(self.p["repeats"]):
            for side in SIDES:
                outcome = measures.end_to_end(
                    side, self.db("e2e"), self.p["end_to_end"], settings, self.p["end_to_end_timeout"]
                )
                self.record("end_to_end", side.name, outcome)
            outcome = measures.end_to_end(
                HueySide, self.db("e2e"), self.p["full_sync_jobs"], settings, self.p["end_to_end_timeout"]
            )
            self.record("end_to_end", HueySide.name, outcome)

    def run_throughput(self):
        for _ in range(self.p["repeats"]):
            outcome = measures.end_to_end(
                DrovekSide, self.db("e2e-tp"), self.p["end_to_end"], THROUGHPUT_SETTINGS, self.p["end_to_end_timeout"]
            )
            self.record("end_to_end_throughput", "drovek", outcome)
            huey_settings = {"workers": THROUGHPUT_SETTINGS["workers"]}
            outcome = measures.end_to_end(
                HueyNoSyncSide, self.db("e2e-tp"), self.p["end_to_end"], huey_settings, self.p["end_to_end_timeout"]
            )
            self.record("end_to_end_throughput", HueyNoSyncSide.name, outcome)

    def run_batch_sizes(self):
        """One short run per size picks the best; the best (unless it is the
        default, already measured) then gets the full end-to-end runs. A
        short run lasts about `sweep_seconds` at the default's rate."""
        p = self.p
        default_rate = statistics.median(run["jobs_per_sec"] for run in self.runs["end_to_end"]["drovek"])
        self.sweep_jobs = min(p["end_to_end"], max(p["sweep_min_jobs"], round(default_rate * p["sweep_seconds"])))
        for size in p["batch_sizes"]:
            settings = {"workers": WORKER_THREADS, "scheduler_batch_size": size}
            outcome = measures.end_to_end(
                DrovekSide, self.db(f"sweep-b{size}"), self.sweep_jobs, settings, p["end_to_end_timeout"]
            )
            self.record("batch_size_sweep", size, outcome)
        self.best_batch_size = max(
            self.p["batch_sizes"], key=lambda size: self.runs["batch_size_sweep"][size][0]["jobs_per_sec"]
        )
        if self.best_batch_size == 1:
            return
        settings = {"workers": WORKER_THREADS, "scheduler_batch_size": self.best_batch_size}
        for _ in range(self.p["repeats"]):
            outcome = measures.end_to_end(
                DrovekSide, self.db("e2e-best"), self.p["end_to_end"], settings, self.p["end_to_end_timeout"]
            )
            self.record("end_to_end_best", "drovek", outcome)

    def run_processes(self):
        settings = {"workers": WORKER_THREADS}
        sizes = {"process_noop": self.p["process_noop_jobs"], "process_cpu": self.p["process_cpu_jobs"]}
        for _ in range(self.p["repeats"]):
            for key, side, task in PROCESS_RUNS:
                outcome = measures.end_to_end(
                    side, self.db(key), sizes[key], settings, self.p["end_to_end_timeout"], task=task
                )
                self.record(key, side.name, outcome)

    def run_waiting(self):
        waiting.run(self, "", DrovekSide, lambda label, measure: measure(self.db(label)))

    def run_workflows(self):
        workflows.run(self, "", DrovekSide, lambda label, measure: measure(self.db(label)))

    def run_schedules(self):
        schedules.run(self, "", DrovekSide, lambda label, measure: measure(self.db(label)))

    def run_counts(self):
        counts.run(self, "", DrovekSide, lambda label, measure: measure(self.db(label)))

    def process_results(self):
        def rate(key, side):
            return self.median(key, side.name, "jobs_per_sec")

        return {
            "noop": {"drovek-prefork": rate("process_noop", DrovekPreforkSide),
                     "huey-process": rate("process_noop", HueyProcessSide)},
            "cpu": {"drovek-prefork": rate("process_cpu", DrovekPreforkSide),
                    "drovek-threads": rate("process_cpu", DrovekSide)},
            "jobs": {"noop": self.p["process_noop_jobs"], "cpu": self.p["process_cpu_jobs"]},
        }

    def run_latency(self):
        gaps = measures.idle_gaps(self.p["latency_samples"], *self.p["idle_gap"])
        for _ in range(self.p["repeats"]):
            for side in SIDES:
                outcome = measures.latency(side, self.db("latency"), gaps, {"workers": WORKER_THREADS})
                self.record("latency", side.name, outcome)

    def run_idle(self):
        for _ in range(self.p["repeats"]):
            peer_block.run_idle(self, "", DrovekSide, lambda side, label, measure: measure(self.db(label)))

    def run_floors(self):
        p = self.p
        tool = floors.build_sqlite_floor(self.workdir)
        for _ in range(p["repeats"]):
            single = floors.single_insert_transactions(tool, self.db("floor-single"), p["floor_single"])
            self.record("sqlite_single", "floor", single)
            batch = floors.batched_inserts(tool, self.db("floor-batch"), p["floor_batches"], BATCH)
            self.record("sqlite_batch", "floor", batch)
            self.record("python_calls", "floor", floors.python_calls(p["python_calls"]))

    def median(self, key, side, field=None):
        values = self.runs[key][side]
        if field is not None:
            values = [v[field] for v in values]
        for value in values:
            if not (isinstance(value, (int, float)) and math.isfinite(value) and value > 0):
                raise ValueError(f"{key}/{side}: measured {value!r}")
        return statistics.median(values)

    def results(self):
        def both(key, field=None, peer=HueyNoSyncSide):
            return {"drovek": self.median(key, "drovek", field), "huey": self.median(key, peer.name, field)}

        rows = {
            "enqueue_single": both("enqueue_single"),
            "enqueue_batch": both("enqueue_batch"),
            "enqueue_single_full_sync": both("enqueue_single", peer=HueySide),
            "enqueue_batch_full_sync": both("enqueue_batch", peer=HueySide),
            "end_to_end": both("end_to_end", "jobs_per_sec"),
            "end_to_end_full_sync": {
                **both("end_to_end", "jobs_per_sec", peer=HueySide),
                "note": f"(huey: {self.p['full_sync_jobs']:,} jobs)",
            },
            "latency_p50": both("latency", "p50_ms"),
            "latency_p99": both("latency", "p99_ms"),
            "peak_rss": both("end_to_end", "peak_rss_mib"),
            "idle_cpu": {"drovek": waiting.idle_percent(self, "idle_cpu", "drovek")},
        }
        best = self.best_batch_size
        rows["end_to_end_best"] = {
            "drovek": rows["end_to_end"]["drovek"] if best == 1 else self.median("end_to_end_best", "drovek", "jobs_per_sec"),
            "huey": rows["end_to_end"]["huey"],
            "note": f"(scheduler_batch_size={best})",
        }
        rows["end_to_end_throughput"] = {
            **both("end_to_end_throughput", "jobs_per_sec"),
            "note": "(" + ", ".join(f"{k}={v}" for k, v in THROUGHPUT_SETTINGS.items()) + ")",
        }
        sweep = {size: self.median("batch_size_sweep", size, "jobs_per_sec") for size in self.p["batch_sizes"]}
        writer = {}
        for label, key, side in (
            ("default settings", "end_to_end", "drovek"),
            (f"scheduler_batch_size={best}", "end_to_end_best" if best != 1 else "end_to_end", "drovek"),
            ("throughput settings", "end_to_end_throughput", "drovek"),
        ):
            writer[label] = {
                field: self.median(key, side, field)
                for field in ("writer_busy_share", "log_pages_per_job", "commits_per_job")
            }
        return {
            "rows": rows,
            "writer": writer,
            "floors": {key: self.median(key, "floor") for key in ("sqlite_single", "sqlite_batch", "python_calls")},
            "batch_size_sweep": sweep,
            "best_batch_size": best,
            "sweep_jobs": self.sweep_jobs,
        }


def postgres_version():
    with pg_apps.admin_connection() as db:
        return db.execute("SHOW server_version").fetchone()[0]


def usable_cpus():
    """The CPUs this run may use: a run bound to some of the machine's cores
    (taskset, a container's cpuset) has only those, and its figures are
    read against them."""
    return len(os.sched_getaffinity(0))


def meta(profile_name, profile, blocks, load_at_start):
    def version(name):
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return None

    try:
        commit = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = None
    return {
        "profile": profile_name,
        "blocks": blocks,
        "sizes": profile,
        "worker_threads": WORKER_THREADS,
        "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "commit": commit,
        "python": platform.python_version(),
        "sqlite": sqlite3.sqlite_version,
        "drovek": version("drovek"),
        "huey": version("huey"),
        "postgresql": postgres_version() if "postgres" in blocks else None,
        "redis_server": redis_apps.server_version() if "redis" in blocks else None,
        **{name: version(name) for name in ("pgqueuer", "procrastinate", "asyncpg", "psycopg", "rq", "dramatiq", "redis")},
        "cpus": usable_cpus(),
        "machine_cpus": os.cpu_count(),
        "load_average_at_start": load_at_start,
        "load_average_at_end": os.getloadavg(),
        "machine": platform.machine(),
    }


def targets(results):
    """The goals, read from the figures; informative only."""
    goals = versus_targets(results) if "rows" in results else {}
    for key, module in (("waiting", waiting), ("workflows", workflows), ("schedules", schedules), ("counts", counts)):
        if key in results:
            for target in module.targets(results[key]):
                goals[f"{target['goal']} {report.bound(target)}"] = target["met"]
    return goals


def versus_targets(results):
    rows, fl = results["rows"], results["floors"]
    ahead = {
        key: report.advantage(rows[key]["drovek"], rows[key]["huey"], higher)
        for key, _, _, higher in report.VERSUS_ROWS
        if "huey" in rows[key]
    }
    processes = results.get("processes", {})
    process_targets = {}
    if processes:
        noop, cpu = processes["noop"], processes["cpu"]
        process_targets = {
            "prefork CPU-bound at least 3x the native pool's 4 threads": cpu["drovek-prefork"] >= 3 * cpu["drovek-threads"],
            "prefork no-op at least huey's process workers": noop["drovek-prefork"] >= noop["huey-process"],
        }
    return {
        **process_targets,
        "drovek ahead of huey on every row": all(a > 1 for a in ahead.values()),
        "end-to-end at least 2x huey (default settings)": ahead["end_to_end"] >= 2,
        "end-to-end at least 5x huey (throughput settings)": ahead["end_to_end_throughput"] >= 5,
        "idle enqueue->start p50 at most 5 ms": rows["latency_p50"]["drovek"] <= 5,
        "idle enqueue->start p99 at most 25 ms": rows["latency_p99"]["drovek"] <= 25,
        f"idle worker, nothing to claim, under {peer_block.IDLE_CPU_BELOW:g}% of a core":
            rows["idle_cpu"]["drovek"] < peer_block.IDLE_CPU_BELOW,
        "single enqueue within 1.3x of the one-row transaction floor": fl["sqlite_single"] / rows["enqueue_single"]["drovek"] <= 1.3,
        "batch enqueue within 1.5x of the 100-row transaction floor": fl["sqlite_batch"] / rows["enqueue_batch"]["drovek"] <= 1.5,
    }


def server_block(bench, title, block, prefix, side, sections):
    """A server block's results: those of `sections` among its rows beside
    the peers ("versus"), its waiting-jobs rows, its workflow rows, its
    schedule rows and its tenant-count rows."""
    out = {"targets": []}
    if "versus" in sections:
        bench.timed(f"{title} block", block.run)
        out = block.results()
    if "waiting" in sections:
        bench.timed(f"{title} waiting jobs", block.run_waiting)
        out["waiting"] = waiting.results(bench, prefix, side.name)
        out["targets"] += waiting.targets(out["waiting"])
    if "workflows" in sections:
        bench.timed(f"{title} workflows", block.run_workflows)
        out["workflows"] = workflows.results(bench, prefix, side.name)
        out["targets"] += workflows.targets(out["workflows"])
    if "schedules" in sections:
        bench.timed(f"{title} schedules", block.run_schedules)
        out["schedules"] = schedules.results(bench, prefix, side.name)
        out["targets"] += schedules.targets(out["schedules"])
    if "counts" in sections:
        bench.timed(f"{title} tenant counts", block.run_counts)
        out["counts"] = counts.results(bench, prefix, side.name)
        out["targets"] += counts.targets(out["counts"])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and one repeat, to check that nothing broke")
    parser.add_argument(
        "--out",
        help="where the JSON goes (default: results/latest.json, results/smoke.json; with --waiting-only "
        "results/latest-waiting.json, results/smoke-waiting.json, with --workflows-only, --schedules-only or "
        "--counts-only the same ending in -workflows, -schedules or -counts)",
    )
    parser.add_argument(
        "--blocks",
        default="sqlite,postgres,redis,executor",
        help="which blocks to run, comma-separated (default: sqlite,postgres,redis,executor)",
    )
    parser.add_argument(
        "--waiting-only", action="store_true", help="run only the waiting-jobs rows of the chosen blocks"
    )
    parser.add_argument(
        "--workflows-only",
        action="store_true",
        help="run only the workflow rows of the chosen blocks (with another --*-only: both kinds of rows)",
    )
    parser.add_argument(
        "--schedules-only",
        action="store_true",
        help="run only the schedule rows of the chosen blocks (with another --*-only: both kinds of rows)",
    )
    parser.add_argument(
        "--counts-only",
        action="store_true",
        help="run only the tenant-count rows of the chosen blocks (with another --*-only: both kinds of rows)",
    )
    parser.add_argument(
        "--waiting-sizes",
        metavar="JOBS,AHEAD,IDLE",
        help="the waiting-jobs rows' sizes instead of the profile's: the no-ops, the waiting jobs ahead of them, "
        "the waiting jobs under the idle worker (a slow build measured at smaller sizes)",
    )
    args = parser.parse_args()
    blocks = [block for block in args.blocks.split(",") if block]
    if not blocks or set(blocks) - {"sqlite", "postgres", "redis", "executor"}:
        parser.error("--blocks takes sqlite, postgres, redis, executor or several of them")
    profile_name = "smoke" if args.smoke else "full"
    profile = dict(PROFILES[profile_name])
    if args.waiting_sizes:
        try:
            profile.update(waiting.sizes(args.waiting_sizes))
        except ValueError as error:
            parser.error(f"--waiting-sizes: {error}")
    only = [
        name
        for name, asked in (
            ("waiting", args.waiting_only),
            ("workflows", args.workflows_only),
            ("schedules", args.schedules_only),
            ("counts", args.counts_only),
        )
        if asked
    ]
    sections = set(only) or {"versus", "waiting", "workflows", "schedules", "counts"}
    # A run of some drovek-only rows alone leaves the whole run's figures be.
    out_name = "-".join(["smoke" if args.smoke else "latest", *only])
    out_path = args.out or os.path.join(HERE, "results", f"{out_name}.json")

    started = time.monotonic()
    load_at_start = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="drovek-bench-") as workdir:
        bench = Bench(profile, workdir)
        postgres = PostgresBlock(bench)
        redis_block = RedisBlock(bench)
        executor = ExecutorBlock(bench)
        print(f"== {profile_name} run, {profile['repeats']} repeat(s) of each measure", flush=True)
        try:
            results = {}
            if "sqlite" in blocks:
                if "versus" in sections:
                    bench.timed("floors", bench.run_floors)
                    bench.timed("enqueue", bench.run_enqueue)
                    bench.timed("end-to-end", bench.run_end_to_end)
                    bench.timed("end-to-end by batch size", bench.run_batch_sizes)
                    bench.timed("end-to-end, throughput settings", bench.run_throughput)
                    bench.timed("latency", bench.run_latency)
                    bench.timed("idle worker", bench.run_idle)
                    bench.timed("processes against threads", bench.run_processes)
                    results = bench.results()
                    results["processes"] = bench.process_results()
                if "waiting" in sections:
                    bench.timed("waiting jobs", bench.run_waiting)
                    results["waiting"] = waiting.results(bench, "", DrovekSide.name)
                if "workflows" in sections:
                    bench.timed("workflows", bench.run_workflows)
                    results["workflows"] = workflows.results(bench, "", DrovekSide.name)
                if "schedules" in sections:
                    bench.timed("schedules", bench.run_schedules)
                    results["schedules"] = schedules.results(bench, "", DrovekSide.name)
                if "counts" in sections:
                    bench.timed("tenant counts", bench.run_counts)
                    results["counts"] = counts.results(bench, "", DrovekSide.name)
            for name, title, block, prefix, side in (
                ("postgres", "PostgreSQL", postgres, "pg_", DrovekPgSide),
                ("redis", "Redis", redis_block, "redis_", DrovekRedisSide),
            ):
                if name in blocks:
                    results[name] = server_block(bench, title, block, prefix, side, sections)
            # The remote executor block has no waiting-jobs, workflow or schedule rows.
            if "executor" in blocks and "versus" in sections:
                bench.timed("remote executor", executor.run)
                results["executor"] = executor.results()
        except Exception:
            traceback.print_exc()
            print("benchmark FAILED: a measurement broke", file=sys.stderr)
            return 1

    lo, hi = profile["idle_gap"]
    if "sqlite" in blocks and "versus" in sections:
        results["settings_note"] = (
            "huey: SqliteHuey(fsync=False), SQLite synchronous OFF (drovek: NORMAL); rows marked 'huey sync FULL' "
            "use huey as installed.\n"
            f"SQLite files on local disk; {WORKER_THREADS} worker threads in one worker process each side "
            f"({THROUGHPUT_SETTINGS['workers']} on the throughput-settings row); "
            f"medians of {profile['repeats']} run(s); end-to-end over {profile['end_to_end']:,} no-op jobs; "
            f"latency over {profile['latency_samples']} jobs, each after {lo * 1000:.0f}-{hi * 1000:.0f} ms idle.\n"
            "Writer: the share of the run its one writer connection was out, and what the run wrote to the log "
            "(pages) and committed, per job.\n"
            f"Processes: drovek's prefork pool with {WORKER_THREADS} children, huey's process workers "
            f"(-k process, {WORKER_THREADS} workers) and drovek's native pool with {WORKER_THREADS} threads, "
            f"default settings; the CPU-bound job is {probe.BURN_ITERATIONS:,} loop iterations (about 5 ms)."
        )
    results["meta"] = meta(profile_name, profile, blocks, load_at_start)
    results["targets"] = targets(results) if "sqlite" in blocks else {}
    results["runs"] = bench.runs
    load = load_at_start[0]
    if load > (os.cpu_count() or 1) / 2:
        print(f"\nnote: the machine was busy before the run (load {load:.1f} on {os.cpu_count()} CPUs); figures are noisy")
    # The load average is the machine's, so it is read against all its CPUs.
    print(f"load average at start {load_at_start[0]:.1f}, at end {os.getloadavg()[0]:.1f} ({os.cpu_count()} CPUs); "
          f"this run may use {usable_cpus()} CPUs")
    print()
    print(report.render(results, verdicts=not args.smoke))
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(out_path, "w") as out:
        json.dump(results, out, indent=2)
    print(f"\nfigures written to {out_path} ({time.monotonic() - started:.0f}s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
