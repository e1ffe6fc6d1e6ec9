"""Schedules of a store written by the version before schedules recorded their namespace, opened by worker
processes of this one. That version kept no namespace with a schedule: "s_ten", registered through a queue of
namespace "ten", and "s_none", through a queue of none, are stored alike, and every worker fired both, each run's
job going to the firing worker's namespace. Here they go on firing so, in a worker of "ten" too, until the first
registration of each name takes it into the registering queue's namespace; from then on only that namespace's
workers fire it and no other namespace may register the name."""

import collections
import contextlib
import json
import pathlib
import sqlite3
import textwrap
import time

import pytest
import redis

import drovek
from test_worker_support import new_ledger, rows, wait_until, worker_command

# Stores written by that version itself; each file says how it was made.
EARLIER_STORES = pathlib.Path(__file__).parent / "earlier_stores"
# The schema the PostgreSQL dump was taken from, renamed to the test's own as it is loaded.
DUMPED_SCHEMA = "drovek_earlier"

APP = """
import sqlite3

import drovek

queue = drovek.Queue(**{options!r}, namespace={namespace!r}, workers=2, scheduler_poll_interval_ms=10)


@queue.task(name="tick")
def tick(owner):
    connection = sqlite3.connect({ledger!r}, timeout=60)
    with connection:
        connection.execute("INSERT INTO runs VALUES (?, ?, ?)", (drovek.current_job().id, {label!r}, owner))
    connection.close()
"""

REFUSAL = ("periodic task 's_ten' is registered by a queue of another namespace: schedule names are unique in "
           "the store")


def label(namespace):
    return namespace or "none"


def load_earlier_store(store):
    """Writes the fixture of the store's backend into its fresh, empty store."""
    options = store.options
    if "db_path" in options:
        connection = sqlite3.connect(options["db_path"])
        connection.executescript((EARLIER_STORES / "schedules.sqlite.sql").read_text())
        connection.close()
    elif options.get("backend") == "postgres":
        import psycopg

        dump = (EARLIER_STORES / "schedules.postgres.sql").read_text().replace(DUMPED_SCHEMA, options["schema"])
        with psycopg.connect(options["db_url"], autocommit=True) as connection:
            connection.execute(dump)
    else:
        client = redis.Redis.from_url(options["db_url"])
        for line in (EARLIER_STORES / "schedules.redis.txt").read_text().splitlines():
            if line and not line.startswith("#"):
                client.execute_command(*json.loads(line))
        client.close()


def names(queue):
    return sorted(task["name"] for task in queue.list_periodic())


def runs(ledger, besides=()):
    """(job id, namespace of the worker that ran it, its schedule's owner) of every body run of a job not in
    `besides`."""
    return [run for run in rows(ledger, "SELECT job_id, worker, owner FROM runs") if run[0] not in besides]


def fire(directory, ledger, namespaces, besides=()):
    """Runs a worker process per namespace until each schedule has run at least three jobs not in `besides`."""

    def enough():
        owners = collections.Counter(owner for _, _, owner in runs(ledger, besides))
        return min(owners["ten"], owners["none"]) >= 3

    with contextlib.ExitStack() as workers:
        for namespace in namespaces:
            workers.enter_context(worker_command(directory, f"app_{label(namespace)}:queue", "default"))
        wait_until(enough, f"both schedules to fire in workers of {namespaces}", seconds=60)


def test_schedules_of_an_earlier_store_fire_as_before_until_a_registration_takes_them(store, tmp_path):
    load_earlier_store(store)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, columns="job_id TEXT NOT NULL, worker TEXT NOT NULL, owner TEXT NOT NULL", table="runs")
    for namespace in ("ten", None):
        (tmp_path / f"app_{label(namespace)}.py").write_text(textwrap.dedent(APP.format(
            options=store.options, namespace=namespace, label=label(namespace), ledger=ledger)))
    queues = {namespace: drovek.Queue(**store.options, namespace=namespace) for namespace in ("ten", "other", None)}

    def jobs():
        return {job.id: job for job in queues[None].list_jobs(task_name="tick", limit=10_000)}

    # Every namespace lists both, as the earlier version did, and the worker of "ten" fires both.
    for queue in queues.values():
        assert names(queue) == ["s_none", "s_ten"]
    fire(str(tmp_path), ledger, ["ten"])
    before = jobs()
    assert {job.namespace for job in before.values()} == {"ten"}

    # The application's usual start-up registrations take each into its namespace; the name is the taker's.
    queues["ten"].register_periodic("s_ten", "tick", "* * * * * *", args=("ten",))
    queues[None].register_periodic("s_none", "tick", "* * * * * *", args=("none",))
    assert (names(queues["ten"]), names(queues[None]), names(queues["other"])) == (["s_ten"], ["s_none"], [])
    for namespace in ("other", None):
        with pytest.raises(ValueError) as refused:
            queues[namespace].register_periodic("s_ten", "tick", "* * * * * *")
        assert str(refused.value) == REFUSAL
    assert [task["task_name"] for task in queues["ten"].list_periodic()] == ["tick"]

    # From then on each fires in the workers of its namespace alone.
    fire(str(tmp_path), ledger, ["ten", None], besides=before)
    assert all(worker == owner for _, worker, owner in runs(ledger, besides=before))
    after = {job_id: job for job_id, job in jobs().items() if job_id not in before}
    assert all(label(job.namespace) == job.unique_key.split(":")[1][2:] for job in after.values()), [
        (job.unique_key, job.namespace) for job in after.values()]

    # Every body ran once, in the namespace its job was made in, and every job the schedules made ran or still
    # waits for a worker: one job per run of a schedule. A job the first workers left waiting may have run since,
    # so each job's state is read again now that every worker has stopped.
    ran = collections.Counter(job_id for job_id, _, _ in runs(ledger))
    assert set(ran.values()) == {1}, ran
    made = jobs()
    assert set(made) == set(before) | set(after)
    assert len({job.unique_key for job in made.values()}) == len(made)
    assert set(ran) <= set(made)
    for job_id, worker, _ in runs(ledger):
        assert label(made[job_id].namespace) == worker
    for job in made.values():
        assert job.status in {"complete", "pending"}, (job.unique_key, job.status, job.error)
        assert (job.status == "complete") == (job.id in ran), (job.unique_key, job.status)


# Records as the version before this one wrote them (the one whose last migration is 0017): its encoder wrote
# the ten members of every schedule and then "namespace", null for a schedule registered from a queue without
# one, and kept the entries of those of no namespace in periodic:due, of a namespace in periodic:due:{namespace}.
# The args are the pickled calls of `register_periodic(name, "tick", "* * * * * *", args=(owner,))`.
RECORDED_SCHEDULES = {
    "s_none": ('{{"name":"s_none","task_name":"tick","cron_expr":"* * * * * *","args":[128,5,149,14,0,0,0,0,0,0,0,'
               '140,4,110,111,110,101,148,133,148,125,148,134,148,46],"kwargs":null,"queue":"default","enabled":true,'
               '"last_run":null,"next_run":{next_run},"timezone":null,"namespace":null}}', "drovek:periodic:due"),
    "s_ten": ('{{"name":"s_ten","task_name":"tick","cron_expr":"* * * * * *","args":[128,5,149,13,0,0,0,0,0,0,0,'
              '140,3,116,101,110,148,133,148,125,148,134,148,46],"kwargs":null,"queue":"default","enabled":true,'
              '"last_run":null,"next_run":{next_run},"timezone":null,"namespace":"ten"}}', "drovek:periodic:due:ten"),
}


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_a_redis_schedule_the_version_before_recorded_without_a_namespace_stays_of_none(store, tmp_path):
    """That version recorded the namespace of every schedule, none included: its schedule of no namespace is
    listed, paused and fired from no namespace alone, never by a worker of namespace "other", which may not
    take its name either; the one of "ten" stays that namespace's."""
    client = redis.Redis.from_url(store.options["db_url"])
    # That version's marks of the layout it kept, which this one keeps too.
    client.set("drovek:layout:names_escaped", "1")
    client.set("drovek:jobs:pending_split", "1")
    next_run = int(time.time() * 1000) - 1_000
    for name, (record, index) in RECORDED_SCHEDULES.items():
        client.set(f"drovek:periodic:{name}", record.format(next_run=next_run))
        client.zadd(index, {name: next_run})
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, columns="job_id TEXT NOT NULL, worker TEXT NOT NULL, owner TEXT NOT NULL", table="runs")
    for namespace in ("ten", "other", None):
        (tmp_path / f"app_{label(namespace)}.py").write_text(textwrap.dedent(APP.format(
            options=store.options, namespace=namespace, label=label(namespace), ledger=ledger)))
    queues = {namespace: drovek.Queue(**store.options, namespace=namespace) for namespace in ("ten", "other", None)}

    assert (names(queues[None]), names(queues["ten"]), names(queues["other"])) == (["s_none"], ["s_ten"], [])
    assert not queues["other"].pause_periodic("s_none") and not queues["other"].delete_periodic("s_none")
    with pytest.raises(ValueError):
        queues["other"].register_periodic("s_none", "tick", "* * * * * *")
    assert queues[None].pause_periodic("s_none") and queues[None].resume_periodic("s_none")

    fire(str(tmp_path), ledger, ["other", None, "ten"])
    assert {worker for _, worker, _ in runs(ledger)} <= {"none", "ten"}
    assert all(worker == owner for _, worker, owner in runs(ledger))
    made = {job.id: job for job in queues[None].list_jobs(task_name="tick", limit=10_000)}
    assert {label(made[job_id].namespace) for job_id, _, owner in runs(ledger) if owner == "none"} == {"none"}
    assert (names(queues[None]), names(queues["other"])) == (["s_none"], [])
