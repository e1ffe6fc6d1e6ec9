"""The table printed at the end of a run."""

from apps import OTHER_HEARTBEAT_SECONDS

# (row key, label, unit, True when higher is better)
VERSUS_ROWS = (
    ("enqueue_single", "enqueue, one job per call", "jobs/s", True),
    ("enqueue_batch", "enqueue, batches of 100", "jobs/s", True),
    ("enqueue_single_full_sync", "enqueue, one per call, huey sync FULL", "jobs/s", True),
    ("enqueue_batch_full_sync", "enqueue, 100s, huey sync FULL", "jobs/s", True),
    ("end_to_end", "end-to-end, 4 threads", "jobs/s", True),
    ("end_to_end_best", "end-to-end, best batch size", "jobs/s", True),
    ("end_to_end_throughput", "end-to-end, throughput settings", "jobs/s", True),
    ("end_to_end_full_sync", "end-to-end, huey sync FULL", "jobs/s", True),
    ("latency_p50", "enqueue->start p50, idle worker", "ms", False),
    ("latency_p99", "enqueue->start p99, idle worker", "ms", False),
    ("peak_rss", "worker peak RSS, end-to-end", "MiB", False),
    ("idle_cpu", "idle worker CPU, % of one core", "%", False),
)

# (floor key, label, unit, the drovek row it bounds)
FLOOR_ROWS = (
    ("sqlite_single", "SQLite, one-row insert transactions", "tx/s", "enqueue_single"),
    ("sqlite_batch", "SQLite, 100-row insert transactions", "rows/s", "enqueue_batch"),
    ("python_calls", "Python loop calling a no-op", "calls/s", "end_to_end"),
)


def advantage(drovek, other, higher_is_better):
    """How far drovek is ahead: >1 means ahead, whatever the unit."""
    return drovek / other if higher_is_better else other / drovek


def _number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def render(results, verdicts=True):
    """The figures, and with ``verdicts`` whether each target was met: a smoke
    run's tiny sizes say nothing about the targets."""
    blocks = []
    if any(key in results for key in ("rows", "waiting", "workflows", "schedules", "counts")):
        blocks.append(_render_sqlite(results, verdicts))
    if "postgres" in results:
        blocks.append(_render_postgres(results["postgres"], verdicts))
    if "redis" in results:
        blocks.append(_render_redis(results["redis"], verdicts))
    if "executor" in results:
        blocks.append(_render_executor(results["executor"], verdicts))
    return "\n\n".join(blocks)


def _render_executor(executor, verdicts):
    """The remote executor beside the local prefork pool, on no-op jobs."""
    rate = executor["rows"]["noop"]
    remote, local = rate["drovek-executor"], rate["drovek-prefork"]
    header = f"{'remote executor, 4 slots':<38} {'unit':>7} {'executor':>12} {'local pool':>12} {'local/executor':>15}"
    lines = ["Remote executor", header, "-" * len(header)]
    lines.append(f"{'no-op jobs':<38} {'jobs/s':>7} {_number(remote):>12} {_number(local):>12} {local / remote:>14.2f}x"
                 f"  ({executor['jobs']:,} jobs)")
    if verdicts:
        lines.append("")
        for target in executor["targets"]:
            mark = "met" if target["met"] else "missed"
            lines.append(f"  [{mark}] {target['goal']} {target['ratio']:.2f} {bound(target)}")
    lines += ["", executor["settings_note"]]
    return "\n".join(lines)


# (row key, label, unit, True when higher is better); a row may lack the
# figures of some sides (drovek's own rows, the latency rows without
# Procrastinate).
PG_ROWS = (
    ("enqueue_single", "enqueue, one job per call", "jobs/s", True),
    ("enqueue_batch", "enqueue, batches of 100", "jobs/s", True),
    ("end_to_end", "end-to-end, 4 at a time", "jobs/s", True),
    ("end_to_end_batched", "end-to-end, 4 at a time, claims of 32", "jobs/s", True),
    ("latency_p50", "idle enqueue->start p50", "ms", False),
    ("latency_p99", "idle enqueue->start p99", "ms", False),
    ("idle_cpu", "idle worker CPU, % of one core", "%", False),
)
PG_FLOOR_ROWS = (
    ("pg_single", "psycopg, one-row INSERT transactions", "tx/s", "enqueue_single"),
    ("pg_batch", "psycopg, one 100-row INSERT per tx", "rows/s", "enqueue_batch"),
)


def _render_postgres(pg, verdicts):
    """drovek beside each peer, each ratio >1 when drovek is better."""
    lines = ["PostgreSQL"]
    if "rows" in pg:
        lines += _render_postgres_versus(pg)
    if "waiting" in pg:
        lines += [*_render_waiting(pg["waiting"]), ""]
    if "workflows" in pg:
        lines += [*_render_workflows(pg["workflows"]), ""]
    if "schedules" in pg:
        lines += [*_render_schedules(pg["schedules"]), ""]
    if "counts" in pg:
        lines += [*_render_counts(pg["counts"]), ""]
    if verdicts:
        lines += _render_targets(pg["targets"])
    if "settings_note" in pg:
        lines.append("")
        lines.append(pg["settings_note"])
    return "\n".join(lines)


def _render_targets(targets):
    header = f"{'target':<56} {'ratio':>8} {'goal':>8}"
    lines = [header, "-" * len(header)]
    for target in targets:
        unit = target.get("unit", "x")
        mark = "met" if target["met"] else "missed"
        lines.append(f"{target['goal']:<56} {target['ratio']:>7.2f}{unit} {bound(target):>8}  [{mark}]")
    return lines


# (row key, label, unit, True when higher is better)
REDIS_ROWS = (
    ("enqueue_single", "enqueue, one job per call", "jobs/s", True),
    ("enqueue_batch", "enqueue, batches of 100", "jobs/s", True),
    ("end_to_end", "end-to-end, 4 at a time", "jobs/s", True),
    ("end_to_end_batched", "end-to-end, 4 at a time, claims of 32", "jobs/s", True),
    ("latency_p50", "enqueue->start p50, idle worker", "ms", False),
    ("latency_p99", "enqueue->start p99, idle worker", "ms", False),
    ("idle_cpu", "idle worker CPU, % of one core", "%", False),
)
REDIS_FLOOR_ROWS = (
    ("redis_single", "redis-py, SET+ZADD pipeline per job", "jobs/s", "enqueue_single"),
    ("redis_batch", "redis-py, 100 jobs per pipeline", "jobs/s", "enqueue_batch"),
)
# (row key, label, unit, floor key, the floor's label)
REDIS_TOPIC_ROWS = (
    ("publish", "publish to a log topic, one per call", "msgs/s", "redis_xadd", "one XADD per round trip"),
    ("lease_ack", "lease 10 + ack each, 4 processes", "msgs/s", "redis_group", "XREADGROUP 10 + XACK each"),
    ("lease_ack_behind", "the same behind acknowledged messages", "msgs/s", "redis_group", "XREADGROUP 10 + XACK each"),
)


def _render_redis(block, verdicts):
    """drovek beside each peer, each ratio >1 when drovek is better."""
    lines = ["Redis"]
    if "rows" in block:
        lines += _render_redis_versus(block)
    if "waiting" in block:
        lines += [*_render_waiting(block["waiting"]), ""]
    if "workflows" in block:
        lines += [*_render_workflows(block["workflows"]), ""]
    if "schedules" in block:
        lines += [*_render_schedules(block["schedules"]), ""]
    if "counts" in block:
        lines += [*_render_counts(block["counts"]), ""]
    if verdicts:
        lines += [*_render_targets(block["targets"]), ""]
    if "settings_note" in block:
        lines.append(block["settings_note"])
    return "\n".join(lines)


def _render_redis_versus(block):
    rows, sides = block["rows"], block["sides"]
    drovek, *peers = sides
    header = f"{'measure':<38} {'unit':>7}" + "".join(f" {sides[name]:>12}" for name in sides)
    header += "".join(f" {'vs ' + sides[peer]:>14}" for peer in peers)
    lines = [header, "-" * len(header)]
    for key, label, unit, higher in REDIS_ROWS:
        figures = rows[key]
        line = f"{label:<38} {unit:>7}" + "".join(
            f" {_number(figures[name]) if name in figures else '-':>12}" for name in sides
        )
        line += "".join(
            f" {advantage(figures[drovek], figures[peer], higher):>13.2f}x" if peer in figures else f" {'-':>14}"
            for peer in peers
        )
        lines.append(line)
    lines.append("")
    header = f"{'floor':<38} {'unit':>7} {'floor':>12} {'drovek':>12} {'floor/drovek':>14}"
    lines += [header, "-" * len(header)]
    for key, label, unit, bounds in REDIS_FLOOR_ROWS:
        floor, d = block["floors"][key], rows[bounds][drovek]
        lines.append(f"{label:<38} {unit:>7} {_number(floor):>12} {_number(d):>12} {floor / d:>13.2f}x")
    lines.append("")
    header = f"{'topics, drovek only':<38} {'unit':>7} {'drovek':>12} {'floor':>12} {'floor/drovek':>14}  floor"
    lines += [header, "-" * len(header)]
    for key, label, unit, floor_key, floor_label in REDIS_TOPIC_ROWS:
        d, floor = rows[key][drovek], block["floors"][floor_key]
        lines.append(
            f"{label:<38} {unit:>7} {_number(d):>12} {_number(floor):>12} {floor / d:>13.2f}x  {floor_label}"
        )
    lines.append("")
    return lines


def bound(target):
    """A target's goal as text: "<= 1.3", "< 1%", "> 1", ">= 3"."""
    if "below" in target:
        return f"< {target['below']:g}{target.get('unit', '')}"
    if "at_most" in target:
        return f"<= {target['at_most']:g}"
    return "> 1" if target["at_least"] == 1 else f">= {target['at_least']:g}"


def _render_postgres_versus(pg):
    rows, sides = pg["rows"], pg["sides"]
    drovek, *peers = sides
    header = f"{'measure':<38} {'unit':>7}" + "".join(f" {sides[name]:>14}" for name in sides)
    header += "".join(f" {'vs ' + sides[peer]:>17}" for peer in peers)
    lines = [header, "-" * len(header)]
    for key, label, unit, higher in PG_ROWS:
        figures = rows[key]
        line = f"{label:<38} {unit:>7}" + "".join(
            f" {_number(figures[name]) if name in figures else '-':>14}" for name in sides
        )
        line += "".join(
            f" {advantage(figures[drovek], figures[peer], higher):>16.2f}x" if peer in figures else f" {'-':>17}"
            for peer in peers
        )
        lines.append(line)
    lines.append("")
    header = f"{'floor':<38} {'unit':>7} {'floor':>14} {'drovek':>14} {'floor/drovek':>17}"
    lines += [header, "-" * len(header)]
    for key, label, unit, bounds in PG_FLOOR_ROWS:
        floor, d = pg["floors"][key], rows[bounds][drovek]
        lines.append(f"{label:<38} {unit:>7} {_number(floor):>14} {_number(d):>14} {floor / d:>16.2f}x")
    lines.append("")
    return lines


def _render_waiting(waiting):
    """drovek's no-ops alone and behind jobs that wait on a held parent, and
    an idle worker over such jobs."""
    header = f"{'waiting jobs, drovek only':<38} {'unit':>7} {'alone':>12} {'behind':>12} {'alone/behind':>13}"
    end_to_end = f"{waiting['jobs']:,} no-ops end-to-end, 4 threads"
    idle = f"idle worker over {waiting['idle_waiting']:,} waiting jobs"
    alone, behind = waiting["alone_jobs_per_sec"], waiting["behind_jobs_per_sec"]
    lines = [
        header,
        "-" * len(header),
        f"{end_to_end:<38} {'jobs/s':>7} {_number(alone):>12} {_number(behind):>12}"
        f" {waiting['alone_over_behind']:>12.2f}x  (behind {waiting['ahead']:,} waiting jobs)",
    ]
    if "foreign_jobs_per_sec" in waiting:
        lines.append(
            f"{end_to_end:<38} {'jobs/s':>7} {_number(alone):>12} {_number(waiting['foreign_jobs_per_sec']):>12}"
            f" {waiting['alone_over_foreign']:>12.2f}x  (behind {waiting['foreign_ahead']:,} of another namespace)"
        )
    if "unclaimable_jobs_per_sec" in waiting:
        lines.append(
            f"{end_to_end:<38} {'jobs/s':>7} {_number(alone):>12} {_number(waiting['unclaimable_jobs_per_sec']):>12}"
            f" {waiting['alone_over_unclaimable']:>12.2f}x  (behind {waiting['unclaimable_ahead']:,} set aside; "
            f"longest PING {waiting['unclaimable_longest_ping_ms']:.1f} ms)"
        )
    note = (
        "Waiting jobs: ahead of the no-ops in priority, each depending on one parent held in a queue the worker "
        "does not serve; one worker process, default settings. Idle: a worker with nothing due, its CPU "
        f"(user+system) over {waiting['idle_seconds']:g} s once settled, in % of one core."
    )
    if "warm_behind_jobs_per_sec" in waiting:
        warm_alone, warm_behind = waiting["warm_alone_jobs_per_sec"], waiting["warm_behind_jobs_per_sec"]
        lines.append(
            f"{end_to_end:<38} {'jobs/s':>7} {_number(warm_alone):>12} {_number(warm_behind):>12}"
            f" {waiting['warm_alone_over_behind']:>12.2f}x  (warm store)"
        )
        note += (
            " Warm store: on one store, the no-ops alone, then ANALYZE (what an autovacuum does after them), then "
            "the waiting jobs enqueued one by one and as many no-ops again behind them, with no fresh statistics."
        )
    if "foreign_jobs_per_sec" in waiting:
        note += (
            " Another namespace: due no-ops in the worker's queue, ahead of its own in priority, enqueued under a "
            "namespace the worker (which has none) does not serve."
        )
    if "unclaimable_jobs_per_sec" in waiting:
        note += (
            " Set aside: due no-ops ahead of the worker's own in priority whose payload keys were deleted, as an "
            "evicting server leaves them; the worker sets each aside as a dead letter on the way, and the run ends "
            "once the last is gone. Longest PING: a client of the harness's own sends PING after PING all along; "
            "its longest wait is the longest command the server ran meanwhile."
        )
    beside = f"idle worker beside {waiting['running_elsewhere']:,} running jobs"
    note += (
        " Beside running jobs: the idle worker in the same way, its queue and namespace holding "
        f"{waiting['running_elsewhere']:,} jobs that another worker runs, as when one worker of an application "
        "runs long jobs while another waits: each Running under that worker's execution claim, whose registration "
        f"the harness keeps fresh (a heartbeat every {OTHER_HEARTBEAT_SECONDS:g} s) for the whole measure; the idle "
        "worker must leave every one of them Running under that claim."
    )
    return [
        *lines,
        f"{idle:<38} {'% core':>7} {waiting['idle_cpu_percent']:>12.2f}",
        f"{beside:<38} {'% core':>7} {waiting['beside_running_cpu_percent']:>12.2f}",
        note,
    ]


def _render_workflows(workflows):
    """drovek's fan-out/fan-in workflow against as many no-op jobs enqueued
    plainly, both from the feed to the end."""
    header = f"{'workflows, drovek only':<38} {'unit':>7} {'plain':>12} {'workflow':>12} {'workflow/plain':>15}"
    label = f"{workflows['items']:,} calls end-to-end, 4 threads"
    lines = [
        header,
        "-" * len(header),
        f"{label:<38} {'s':>7} {workflows['plain_seconds']:>12.3f} {workflows['workflow_seconds']:>12.3f}"
        f" {workflows['workflow_over_plain']:>14.2f}x",
        f"Plain: {workflows['items']:,} no-op jobs enqueued in one call, until the last completion is stored. "
        f"Workflow: a step returning list(range({workflows['items']})), a fan-out of one call per item handing "
        "it back and a fan-in over their results, from submit() until wait() returns \"completed\". "
        "Each fed to one worker process already running, default settings, on a fresh store.",
    ]
    if "first_look_seconds" not in workflows:
        return lines
    return [
        *lines,
        "",
        f"{'tracker first look':<38} {'unit':>7} {'no runs':>12} {'failed runs':>12} {'failed/none':>15}",
        f"{workflows['failed_runs']:,} failed runs".ljust(38)
        + f" {'ms':>7} {workflows['first_look_seconds'] * 1000:>12.2f}"
        f" {workflows['first_look_failed_seconds'] * 1000:>12.2f} {workflows['first_look_failed_over_none']:>14.2f}x",
        "A new tracker's first look (tick()) over a fresh store, and over one holding that many failed runs "
        "that no tracker needs any more; the fastest of 40 trackers' looks (a look takes well under a millisecond).",
    ]


def _render_schedules(schedules):
    """A schedule firing every second, alone and behind schedules that do
    not come due: how late its fires start."""
    header = f"{'schedules, drovek only':<38} {'unit':>7} {'alone':>12} {'behind':>12}"
    lines = [header, "-" * len(header)]
    for field, label in (("p50_ms", "median"), ("max_ms", "worst")):
        lines.append(
            f"{'fire start past its second, ' + label:<38} {'ms':>7} {schedules['alone_' + field]:>12.2f}"
            f" {schedules['behind_' + field]:>12.2f}"
        )
    lines.append(
        f"A schedule firing every second (\"* * * * * *\") on one idle worker process, default settings: how long "
        f"after the second it fires for each of {schedules['fires']} fires' bodies started (the first left out), "
        f"alone and behind {schedules['not_due']:,} schedules that come due in 2099."
    )
    return lines


def _render_counts(counts):
    """A tenant's counts alone in the store and beside another tenant's
    jobs."""
    header = f"{'tenant counts, drovek only':<38} {'unit':>7} {'alone':>12} {'beside':>12} {'beside/alone':>13}"
    lines = [header, "-" * len(header)]
    for count, label in (("stats", "stats()"), ("by_queue", "stats_by_queue()")):
        for field, which in (("p50_ms", "median"), ("max_ms", "worst")):
            alone, beside = counts[f"alone_{count}_{field}"], counts[f"beside_{count}_{field}"]
            lines.append(
                f"{label + ', ' + which:<38} {'ms':>7} {alone:>12.3f} {beside:>12.3f} {beside / alone:>12.2f}x"
            )
    lines.append(
        f"A queue of namespace \"bench.tenant\" holding {counts['tenant_jobs']} pending jobs, alone in a fresh store "
        f"and beside {counts['beside']:,} pending jobs of another namespace in the same queue: each count called "
        f"{counts['calls']} times from the harness, after one call left out."
    )
    return lines


def _render_sqlite(results, verdicts):
    lines = ["SQLite"]
    if "rows" in results:
        lines += _render_sqlite_versus(results)
    if "waiting" in results:
        lines += [*_render_waiting(results["waiting"]), ""]
    if "workflows" in results:
        lines += [*_render_workflows(results["workflows"]), ""]
    if "schedules" in results:
        lines += [*_render_schedules(results["schedules"]), ""]
    if "counts" in results:
        lines += [*_render_counts(results["counts"]), ""]
    if "settings_note" in results:
        lines.append(results["settings_note"])
    targets = results.get("targets")
    if targets and verdicts:
        if lines[-1]:
            lines.append("")
        lines += [f"  [{'met' if met else 'missed'}] {goal}" for goal, met in targets.items()]
    return "\n".join(lines)


def _render_sqlite_versus(results):
    rows = results["rows"]
    header = f"{'measure':<38} {'unit':>7} {'drovek':>12} {'huey':>12} {'drovek ahead by':>16}"
    lines = [header, f"{'':<38} {'':>7} {'':>12} {'':>12} {'(>1: drovek better)':>16}", "-" * len(header)]
    for key, label, unit, higher in VERSUS_ROWS:
        if key not in rows:
            continue
        d, h = rows[key]["drovek"], rows[key].get("huey")
        note = rows[key].get("note", "")
        if h is None:
            lines.append(f"{label:<38} {unit:>7} {_number(d):>12} {'-':>12} {'-':>16}")
            continue
        lines.append(
            f"{label:<38} {unit:>7} {_number(d):>12} {_number(h):>12} {advantage(d, h, higher):>15.2f}x"
            + (f"  {note}" if note else "")
        )
    lines.append("")
    header = f"{'floor':<38} {'unit':>7} {'floor':>12} {'drovek':>12} {'floor/drovek':>13}"
    lines += [header, "-" * len(header)]
    for key, label, unit, bounds in FLOOR_ROWS:
        floor = results["floors"][key]
        d = rows[bounds]["drovek"]
        lines.append(f"{label:<38} {unit:>7} {_number(floor):>12} {_number(d):>12} {floor / d:>12.2f}x")
    sweep = results.get("batch_size_sweep")
    if sweep:
        lines.append("")
        lines.append(
            f"drovek end-to-end by scheduler_batch_size (one run of {results['sweep_jobs']:,} jobs each): "
            + ", ".join(f"{size}: {_number(rate)} jobs/s" for size, rate in sweep.items())
        )
    writer = results.get("writer")
    if writer:
        lines.append("")
        header = f"{'drovek writer connection, end-to-end':<38} {'busy':>7} {'log pages/job':>14} {'commits/job':>12}"
        lines += [header, "-" * len(header)]
        for label, figures in writer.items():
            lines.append(
                f"{label:<38} {figures['writer_busy_share']:>6.0%} {figures['log_pages_per_job']:>14.2f}"
                f" {figures['commits_per_job']:>12.3f}"
            )
    processes = results.get("processes")
    if processes:
        lines.append("")
        lines += _render_processes(processes)
    lines.append("")
    return lines


def _render_processes(processes):
    """Process pools against threads, 4 of each: drovek's prefork children
    against huey's process workers on no-op jobs, and against drovek's own
    native threads on CPU-bound ones."""
    header = f"{'processes, 4 each (end-to-end)':<38} {'unit':>7} {'prefork':>12} {'other':>12} {'prefork ahead':>16}"
    lines = [header, "-" * len(header)]
    for key, label, other in (
        ("noop", "no-op jobs vs huey -k process", "huey-process"),
        ("cpu", "~5 ms CPU jobs vs native threads", "drovek-threads"),
    ):
        prefork, theirs = processes[key]["drovek-prefork"], processes[key][other]
        lines.append(
            f"{label:<38} {'jobs/s':>7} {_number(prefork):>12} {_number(theirs):>12} {prefork / theirs:>15.2f}x"
            f"  ({processes['jobs'][key]:,} jobs)"
        )
    return lines
