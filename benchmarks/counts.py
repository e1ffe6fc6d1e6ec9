"""A tenant's counts beside another tenant's jobs, on every backend, drovek
only: how long `stats()` and `stats_by_queue()` of a queue with a namespace
take while the tenant holds a few jobs, alone in the store and beside many
jobs of another namespace in the same queue. A tenant's counts should cost
what the tenant holds, so the two should match."""

import measures

TENANT_JOBS = 10
# The goal: a count beside the other tenant's jobs at most this much slower
# than alone (medians of calls well under a millisecond, so a margin for
# noise).
SLOWDOWN_AT_MOST = 2.0
COUNTS = (("stats", "stats()"), ("by_queue", 'stats_by_queue("default")'))


def run(bench, prefix, side_cls, fresh):
    """Records each measure once per repeat under `prefix`; `fresh(label,
    measure)` gives `measure` a store of its own (a file, a schema)."""
    p = bench.p
    for _ in range(p["repeats"]):
        for key, beside in (("alone", 0), ("beside", p["counts_beside"])):
            outcome = fresh(
                f"counts_{key}",
                lambda store: measures.tenant_counts(side_cls, store, beside, TENANT_JOBS, p["counts_calls"]),
            )
            bench.record(f"{prefix}counts_{key}", side_cls.name, outcome)


def results(bench, prefix, side_name):
    out = {"beside": bench.p["counts_beside"], "tenant_jobs": TENANT_JOBS, "calls": bench.p["counts_calls"]}
    for key in ("alone", "beside"):
        for count, _ in COUNTS:
            for field in ("p50_ms", "max_ms"):
                out[f"{key}_{count}_{field}"] = bench.median(f"{prefix}counts_{key}", side_name, f"{count}_{field}")
    return out


def targets(counts):
    """The goals in the PostgreSQL block's form, each with whether it is met."""
    goals = []
    for count, label in COUNTS:
        slowdown = counts[f"beside_{count}_p50_ms"] / counts[f"alone_{count}_p50_ms"]
        goals.append({
            "goal": f"a tenant's {label} beside {counts['beside']:,} of another: beside / alone",
            "ratio": slowdown,
            "at_most": SLOWDOWN_AT_MOST,
            "met": slowdown <= SLOWDOWN_AT_MOST,
        })
    return goals
