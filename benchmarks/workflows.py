"""A fan-out/fan-in workflow against the same no-op jobs enqueued plainly,
on SQLite or PostgreSQL, drovek only, each fed to one worker process already
running. The workflow's jobs are made and its steps reported by the worker's
tracker as the run moves, on top of running them; that should cost the
whole run at most twice the time of as many jobs enqueued at once."""

import measures

WORKER_THREADS = 4
# The goal: the workflow at most this much slower than the plain jobs.
SLOWDOWN_AT_MOST = 2.0


def run(bench, prefix, side_cls, fresh):
    """Records both measures once per repeat under `prefix`; `fresh(label,
    measure)` gives `measure` a store of its own (a file, a schema)."""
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


def results(bench, prefix, side_name):
    plain = bench.median(f"{prefix}workflow_plain", side_name, "seconds")
    fanned = bench.median(f"{prefix}workflow_fan", side_name, "seconds")
    return {
        "plain_seconds": plain,
        "workflow_seconds": fanned,
        "workflow_over_plain": fanned / plain,
        "items": bench.p["workflow_items"],
    }


def targets(workflows):
    """The goal in the PostgreSQL block's form, with whether it is met."""
    slowdown = workflows["workflow_over_plain"]
    return [
        {
            "goal": f"{workflows['items']:,}-step fan-out/fan-in: workflow / plain",
            "ratio": slowdown,
            "at_most": SLOWDOWN_AT_MOST,
            "met": slowdown <= SLOWDOWN_AT_MOST,
        }
    ]
