"""A fan-out/fan-in workflow against the same no-op jobs enqueued plainly,
on any backend, drovek only, each fed to one worker process already
running. The workflow's jobs are made and its steps reported by the worker's
tracker as the run moves, on top of running them; that should cost the
whole run at most twice the time of as many jobs enqueued at once.

And a tracker's first look over a store without runs against one holding
many failed runs that no tracker needs any more: a look reads only the runs
with something left to do, so the two should cost about the same."""

import sqlite3
import time
import uuid

import measures

WORKER_THREADS = 4
# The goal: the workflow at most this much slower than the plain jobs.
SLOWDOWN_AT_MOST = 2.0
# ...and the first look over the failed runs at most this much slower than over none.
FIRST_LOOK_AT_MOST = 1.3
# Trackers whose first look is timed. A look takes well under a millisecond,
# so the busy machine's pauses would swamp a median: the fastest look is
# what the look itself costs.
FIRST_LOOKS = 40


def run(bench, prefix, side_cls, fresh, first_looks=True):
    """Records the measures once per repeat under `prefix`; `fresh(label,
    measure)` gives `measure` a store of its own (a file, a schema). The
    first looks need failed runs written straight into the store's tables,
    so only the SQL stores take them (`first_looks`)."""
    p = bench.p
    settings = {"workers": WORKER_THREADS}
    items, timeout = p["workflow_items"], p["end_to_end_timeout"]
    for _ in range(p["repeats"]):
        plain = fresh(
            "workflow_plain", lambda store: measures.fed_end_to_end(side_cls, store, items, settings, timeout)
        )
        bench.record(f"{prefix}workflow_plain", side_cls.name, plain)
        fanned = fresh(
            "workflow_fan", lambda store: measures.fan_workflow_end_to_end(side_cls, store, items, settings, timeout)
        )
        bench.record(f"{prefix}workflow_fan", side_cls.name, fanned)
        if not first_looks:
            continue
        for key, failed in (("none", 0), ("failed", p["workflow_failed_runs"])):
            look = fresh(f"first_look_{key}", lambda store: first_look(side_cls, store, failed))
            bench.record(f"{prefix}workflow_first_look_{key}", side_cls.name, look)


def first_look(side_cls, store, failed):
    """The fastest of new trackers' first looks over a store holding `failed`
    failed runs, stored as a worker leaves them once it looked."""
    from drovek.workflow_tracker import WorkflowTracker

    with measures._opened(side_cls, store) as side:
        side.queue._inner.list_workflow_runs()  # opens and migrates the workflow tables
        _store_failed_runs(side, store, failed)
        seconds = []
        for _ in range(FIRST_LOOKS):
            tracker = WorkflowTracker(side.queue)
            started = time.perf_counter()
            tracker.tick()
            seconds.append(time.perf_counter() - started)
    return {"seconds": min(seconds)}


def _store_failed_runs(side, store, count):
    if not count:
        return
    now = time.time_ns() // 1_000_000
    rows = [(str(uuid.uuid4()), "bench.def", "failed", now - count + n, now, "boom", now - count + n)
            for n in range(count)]
    insert = ("INSERT INTO {}workflow_runs (id, definition_id, state, started_at, completed_at, error, created_at) "
              "VALUES ({})")
    if getattr(side, "schema", None) is None:
        with sqlite3.connect(store) as db:
            db.executemany(insert.format("", ", ".join("?" * 7)), rows)
        return
    from pg_apps import admin_connection

    with admin_connection() as db, db.cursor() as cursor:
        cursor.executemany(insert.format(f'"{side.schema}".', ", ".join(["%s"] * 7)), rows)


def results(bench, prefix, side_name):
    plain = bench.median(f"{prefix}workflow_plain", side_name, "seconds")
    fanned = bench.median(f"{prefix}workflow_fan", side_name, "seconds")
    out = {
        "plain_seconds": plain,
        "workflow_seconds": fanned,
        "workflow_over_plain": fanned / plain,
        "items": bench.p["workflow_items"],
    }
    if side_name in bench.runs.get(f"{prefix}workflow_first_look_none", {}):
        none = bench.median(f"{prefix}workflow_first_look_none", side_name, "seconds")
        failed = bench.median(f"{prefix}workflow_first_look_failed", side_name, "seconds")
        out.update(
            first_look_seconds=none,
            first_look_failed_seconds=failed,
            first_look_failed_over_none=failed / none,
            failed_runs=bench.p["workflow_failed_runs"],
        )
    return out


def targets(workflows):
    """The goals in the PostgreSQL block's form, each with whether it is met."""
    slowdown = workflows["workflow_over_plain"]
    goals = [
        {
            "goal": f"{workflows['items']:,}-step fan-out/fan-in: workflow / plain",
            "ratio": slowdown,
            "at_most": SLOWDOWN_AT_MOST,
            "met": slowdown <= SLOWDOWN_AT_MOST,
        },
    ]
    if "first_look_failed_over_none" in workflows:
        goals.append({
            "goal": f"tracker's first look: {workflows['failed_runs']:,} failed runs / none",
            "ratio": workflows["first_look_failed_over_none"],
            "at_most": FIRST_LOOK_AT_MOST,
            "met": workflows["first_look_failed_over_none"] <= FIRST_LOOK_AT_MOST,
        })
    return goals
