"""A schedule firing every second, alone and behind thousands of schedules
that do not come due, on any backend, drovek only: how late each fire's
body starts past its second on an idle worker. The worker looks at the
schedules when the earliest next run comes, reading it and then the due
schedules through the schedules' index, so the fires should start within a
few milliseconds of their second, however many schedules wait."""

import measures

WORKER_THREADS = 4
# The goal: the median fire starts at most this long after its second, in ms.
LATE_AT_MOST_MS = 50.0


def run(bench, prefix, side_cls, fresh):
    """Records each measure once per repeat under `prefix`; `fresh(label,
    measure)` gives `measure` a store of its own (a file, a schema)."""
    p = bench.p
    settings = {"workers": WORKER_THREADS}
    for _ in range(p["repeats"]):
        for key, not_due in (("alone", 0), ("behind", p["schedules_not_due"])):
            outcome = fresh(
                f"schedules_{key}",
                lambda store: measures.schedule_lateness(side_cls, store, not_due, p["schedule_fires"], settings),
            )
            bench.record(f"{prefix}schedules_{key}", side_cls.name, outcome)


def results(bench, prefix, side_name):
    out = {"not_due": bench.p["schedules_not_due"], "fires": bench.p["schedule_fires"]}
    for key in ("alone", "behind"):
        for field in ("p50_ms", "max_ms"):
            out[f"{key}_{field}"] = bench.median(f"{prefix}schedules_{key}", side_name, field)
    return out


def targets(schedules):
    """The goals in the PostgreSQL block's form, each with whether it is met."""
    return [
        {
            "goal": f"schedule fire late, median, {label}",
            "ratio": late,
            "at_most": LATE_AT_MOST_MS,
            "unit": "ms",
            "met": late <= LATE_AT_MOST_MS,
        }
        for label, late in (
            ("alone", schedules["alone_p50_ms"]),
            (f"behind {schedules['not_due']:,} not due", schedules["behind_p50_ms"]),
        )
    ]
