"""Jobs ahead of the no-ops that the worker may not take, on every backend,
drovek only: no-op jobs end to end alone and behind higher-priority jobs
that wait on a parent that never runs, and the CPU an idle worker spends
over such jobs; on PostgreSQL also on a store that already ran jobs, whose
statistics predate the waiting jobs; on a side that can hold them (Redis),
also behind due jobs of another namespace; and the CPU an idle worker spends
beside jobs that another live worker runs, which its look at its own claims
every two seconds should leave be at next to no cost. Such jobs should cost
a claim nothing, so the rates should match and the idle worker should stay
near zero. On Redis also behind due jobs whose payload keys are gone, which
the worker sets aside on the way: that costs what a set-aside costs, but no
command of the server may keep other clients waiting long meanwhile."""

import math
import statistics

import measures

WORKER_THREADS = 4
# The goals: the no-ops behind the waiting jobs at most this much slower...
SLOWDOWN_AT_MOST = 1.3
# ...and the idle worker under this share of one core, in %.
IDLE_CPU_BELOW = 1.0
# No command of the server, while a worker sets jobs aside, keeps a PING
# waiting this long, in ms.
PING_BELOW_MS = 100.0


def sizes(text):
    """The profile's sizes that "JOBS,AHEAD,IDLE" sets: the no-ops, the
    waiting jobs ahead of them, the waiting jobs under the idle worker."""
    counts = [int(count) for count in text.split(",")]
    if len(counts) != 3 or min(counts) < 1:
        raise ValueError("three positive counts: JOBS,AHEAD,IDLE")
    return dict(zip(("waiting_jobs", "waiting_ahead", "idle_waiting"), counts))


def run(bench, prefix, side_cls, fresh):
    """Records each measure once per repeat under `prefix`; `fresh(label,
    measure)` gives `measure` a store of its own (a file, a schema)."""
    p = bench.p
    settings = {"workers": WORKER_THREADS}
    for _ in range(p["repeats"]):
        for key, ahead in (("alone", 0), ("behind", p["waiting_ahead"])):
            outcome = fresh(
                f"waiting_{key}",
                lambda store: measures.end_to_end(
                    side_cls, store, p["waiting_jobs"], settings, p["end_to_end_timeout"], waiting=ahead
                ),
            )
            bench.record(f"{prefix}waiting_{key}", side_cls.name, outcome)
        if hasattr(side_cls, "enqueue_foreign"):
            outcome = fresh(
                "waiting_foreign",
                lambda store: measures.end_to_end(
                    side_cls, store, p["waiting_jobs"], settings, p["end_to_end_timeout"], foreign=p["foreign_ahead"]
                ),
            )
            bench.record(f"{prefix}waiting_foreign", side_cls.name, outcome)
        if hasattr(side_cls, "enqueue_unclaimable"):
            outcome = fresh(
                "waiting_unclaimable",
                lambda store: measures.end_to_end(
                    side_cls, store, p["waiting_jobs"], settings, p["end_to_end_timeout"],
                    unclaimable=p["unclaimable_ahead"],
                ),
            )
            bench.record(f"{prefix}waiting_unclaimable", side_cls.name, outcome)
        percent = fresh(
            "waiting_idle",
            lambda store: measures.idle_cpu(
                side_cls, store, p["idle_waiting"], settings, p["idle_settle"], p["idle_seconds"]
            ),
        )
        bench.record(f"{prefix}waiting_idle_cpu", side_cls.name, percent)
        percent = fresh(
            "running_elsewhere",
            lambda store: measures.idle_cpu(
                side_cls, store, 0, settings, p["idle_settle"], p["idle_seconds"],
                running_elsewhere=p["running_elsewhere"],
            ),
        )
        bench.record(f"{prefix}waiting_beside_running_cpu", side_cls.name, percent)


def run_warm(bench, prefix, side_cls, fresh):
    """The sequence a store in service goes through, on one store per
    repeat: the no-ops alone, then, under the statistics those runs left,
    as many behind the waiting jobs enqueued one by one, with no fresh
    statistics in between (the side's `take_statistics` stands in for an
    autovacuum that ran once the first no-ops were done, which a server may
    not run)."""
    p = bench.p
    settings = {"workers": WORKER_THREADS}

    def sequence(store):
        alone = measures.end_to_end(side_cls, store, p["waiting_jobs"], settings, p["end_to_end_timeout"])
        side_cls.take_statistics(store)
        behind = measures.end_to_end(
            side_cls, store, p["waiting_jobs"], settings, p["end_to_end_timeout"], waiting=p["waiting_ahead"]
        )
        return alone, behind

    for _ in range(p["repeats"]):
        alone, behind = fresh("waiting_warm", sequence)
        bench.record(f"{prefix}waiting_warm_alone", side_cls.name, alone)
        bench.record(f"{prefix}waiting_warm_behind", side_cls.name, behind)


def idle_percent(bench, key, side_name):
    """The median of an idle worker's CPU figures. An idle worker may well
    spend nothing measurable, which the shared median's check (a positive
    figure) would refuse."""
    percents = bench.runs[key][side_name]
    if not all(math.isfinite(value) and value >= 0 for value in percents):
        raise ValueError(f"{key}/{side_name}: measured {percents!r}")
    return statistics.median(percents)


def results(bench, prefix, side_name):
    p = bench.p
    alone = bench.median(f"{prefix}waiting_alone", side_name, "jobs_per_sec")
    behind = bench.median(f"{prefix}waiting_behind", side_name, "jobs_per_sec")
    out = {
        "alone_jobs_per_sec": alone,
        "behind_jobs_per_sec": behind,
        "alone_over_behind": alone / behind,
        "idle_cpu_percent": idle_percent(bench, f"{prefix}waiting_idle_cpu", side_name),
        "beside_running_cpu_percent": idle_percent(bench, f"{prefix}waiting_beside_running_cpu", side_name),
        "jobs": p["waiting_jobs"],
        "ahead": p["waiting_ahead"],
        "idle_waiting": p["idle_waiting"],
        "running_elsewhere": p["running_elsewhere"],
        "idle_seconds": p["idle_seconds"],
    }
    if side_name in bench.runs.get(f"{prefix}waiting_warm_behind", {}):
        warm_alone = bench.median(f"{prefix}waiting_warm_alone", side_name, "jobs_per_sec")
        warm_behind = bench.median(f"{prefix}waiting_warm_behind", side_name, "jobs_per_sec")
        out.update(
            warm_alone_jobs_per_sec=warm_alone,
            warm_behind_jobs_per_sec=warm_behind,
            warm_alone_over_behind=warm_alone / warm_behind,
        )
    if side_name in bench.runs.get(f"{prefix}waiting_foreign", {}):
        foreign = bench.median(f"{prefix}waiting_foreign", side_name, "jobs_per_sec")
        out.update(foreign_jobs_per_sec=foreign, alone_over_foreign=alone / foreign, foreign_ahead=p["foreign_ahead"])
    if side_name in bench.runs.get(f"{prefix}waiting_unclaimable", {}):
        unclaimable = bench.median(f"{prefix}waiting_unclaimable", side_name, "jobs_per_sec")
        out.update(
            unclaimable_jobs_per_sec=unclaimable,
            alone_over_unclaimable=alone / unclaimable,
            unclaimable_ahead=p["unclaimable_ahead"],
            # The worst of the repeats: one long command is the fault.
            unclaimable_longest_ping_ms=max(
                run["longest_ping_ms"] for run in bench.runs[f"{prefix}waiting_unclaimable"][side_name]
            ),
        )
    return out


def targets(waiting):
    """The goals in the PostgreSQL block's form, each with whether it is met."""

    def slowdown_goal(goal, slowdown):
        return {"goal": goal, "ratio": slowdown, "at_most": SLOWDOWN_AT_MOST, "met": slowdown <= SLOWDOWN_AT_MOST}

    def idle_goal(goal, cpu):
        return {"goal": goal, "ratio": cpu, "below": IDLE_CPU_BELOW, "unit": "%", "met": cpu < IDLE_CPU_BELOW}

    goals = [
        slowdown_goal(f"no-ops behind {waiting['ahead']:,} waiting jobs: alone / behind", waiting["alone_over_behind"]),
        idle_goal(f"idle worker over {waiting['idle_waiting']:,} waiting jobs, % of a core",
                  waiting["idle_cpu_percent"]),
        idle_goal(f"idle worker beside {waiting['running_elsewhere']:,} running jobs, % of a core",
                  waiting["beside_running_cpu_percent"]),
    ]
    if "warm_alone_over_behind" in waiting:
        goals.append(slowdown_goal(f"no-ops behind {waiting['ahead']:,} waiting jobs, warm store: alone / behind",
                                   waiting["warm_alone_over_behind"]))
    if "alone_over_foreign" in waiting:
        goals.append(slowdown_goal(f"no-ops behind {waiting['foreign_ahead']:,} of another namespace: alone / behind",
                                   waiting["alone_over_foreign"]))
    if "unclaimable_longest_ping_ms" in waiting:
        ping = waiting["unclaimable_longest_ping_ms"]
        goals.append({"goal": f"longest PING wait while {waiting['unclaimable_ahead']:,} jobs are set aside, ms",
                      "ratio": ping, "below": PING_BELOW_MS, "unit": "ms", "met": ping < PING_BELOW_MS})
    return goals
