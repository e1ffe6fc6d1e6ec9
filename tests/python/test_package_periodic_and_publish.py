"""Periodic schedules and published calls from the package: each runs its
task with the arguments it was given, through a real worker on each backend."""

import statistics

import cloudpickle

from test_worker_support import (new_ledger, new_queue, rows, running_worker, wait_for_status, wait_until,
                                 worker_command)

TICK_APP = """
import sqlite3
import drovek

queue = drovek.Queue(**{options!r})


@queue.task("tick")
def tick():
    ledger = sqlite3.connect({ledger!r}, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger VALUES (?)", (drovek.current_job().id,))
    ledger.close()
"""
LEDGER_COLUMNS = "job_id TEXT NOT NULL"


def fire_instant(job):
    """The instant a periodic job fires for, which its unique key holds."""
    return int(job.unique_key.rsplit(":", 1)[1])


def test_periodic_schedules_run_their_tasks_with_their_arguments(store):
    queue = new_queue(store, scheduler_poll_interval_ms=1)
    calls = []

    @queue.task(name="add")
    def add(a, b, scale=1):
        calls.append(("add", (a + b) * scale))

    @queue.task(name="ping", queue="pings")
    def ping():
        calls.append(("ping", None))

    queue.register_periodic("sum", add, "* * * * * *", args=[1, 2], kwargs={"scale": 10})
    queue.register_periodic("bare", "ping", "* * * * * *")
    # A schedule goes to the queue its task was declared with.
    assert {task["name"]: task["queue"] for task in queue.list_periodic()} == {"sum": "default", "bare": "pings"}

    def both_ran():
        return {name for name, _ in calls} == {"add", "ping"}

    with running_worker(queue, queues=["default", "pings"]):
        wait_until(both_ran, "a run of each schedule")
    assert set(calls) == {("add", 30), ("ping", None)}


def test_a_seconds_schedule_fires_on_each_of_its_seconds(store, tmp_path):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, LEDGER_COLUMNS)
    (tmp_path / "tickapp.py").write_text(TICK_APP.format(options=store.options, ledger=ledger))
    queue = new_queue(store)
    queue.task("tick")(lambda: None)
    queue.register_periodic("every-2s", "tick", "*/2 * * * * *")

    def ran():
        return [job_id for (job_id,) in rows(ledger, "SELECT job_id FROM ledger")]

    with worker_command(str(tmp_path), "tickapp:queue", "default"):
        wait_until(lambda: len(set(ran())) >= 6, "six fires", seconds=60)
    # Each fire's job ran once, and is complete.
    runs = ran()
    assert len(runs) == len(set(runs))
    jobs = sorted((queue.get_job(job_id) for job_id in runs), key=lambda job: job.unique_key)
    assert {job.status for job in jobs} == {"complete"}
    # Its key holds the instant it fires for. The first may have waited for
    # the worker to start; from then on, every fire of the expression came,
    # none skipped, each enqueued within about a second of its instant.
    instants = [fire_instant(job) for job in jobs]
    assert [later - earlier for earlier, later in zip(instants[1:], instants[2:])] == [2000] * (len(instants) - 2)
    late = {instant: job.created_at - instant for instant, job in zip(instants[1:], jobs[1:])}
    assert all(0 <= delay <= 1500 for delay in late.values()), late


def test_each_fire_is_enqueued_on_its_second_whatever_the_poll(store, tmp_path):
    """An idle worker looks at the schedules when their earliest next run
    comes, not at its loop's pace: on a poll interval far above the
    schedule's period, every fire is still enqueued on its instant. A
    schedule registered while the worker sleeps is seen within a second."""
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, LEDGER_COLUMNS)
    options = dict(store.options, scheduler_poll_interval_ms=30_000)
    (tmp_path / "tickapp.py").write_text(TICK_APP.format(options=options, ledger=ledger))
    queue = new_queue(store)
    queue.task("tick")(lambda: None)

    def ran():
        return [job_id for (job_id,) in rows(ledger, "SELECT job_id FROM ledger")]

    with worker_command(str(tmp_path), "tickapp:queue", "default"):
        wait_until(queue.list_workers, "the worker's registration")
        queue.register_periodic("every-2s", "tick", "*/2 * * * * *")
        wait_until(lambda: len(ran()) >= 6, "six fires", seconds=30)
    runs = ran()
    assert len(runs) == len(set(runs)), runs
    jobs = sorted((queue.get_job(job_id) for job_id in runs), key=fire_instant)
    assert {job.status for job in jobs} == {"complete"}
    # A worker paced by its poll would look every 30 s, skipping the
    # instants between its looks and enqueueing each fire seconds late.
    instants = [fire_instant(job) for job in jobs]
    assert [later - earlier for earlier, later in zip(instants, instants[1:])] == [2000] * (len(instants) - 1)
    # Each fire's job is due from the moment the look that enqueued it read
    # the clock, so its lateness is the look's own: a slow store write, or
    # the previous fire's body still holding the pool's one thread, delays
    # the body's start but not this. A loaded machine delays the look by its
    # scheduling delay only, far below these bounds. The first look after
    # the registration comes within a second of it and may find the first
    # instant passed.
    late = [job.scheduled_at - instant for instant, job in zip(instants, jobs)]
    assert 0 <= late[0] <= 2000, late
    assert all(0 <= ms <= 1000 for ms in late[1:]), late
    # The worker also looks once a second whatever the schedules say, which
    # alone meets the bound above; looks untimed to the runs would come at
    # the same fraction of each second, the median fire that late: most
    # often far more than a look timed to its run ever is.
    assert statistics.median(late[1:]) <= 100, late


def test_a_published_call_runs_each_subscribed_task_with_its_arguments(store):
    queue = new_queue(store)

    @queue.task(name="ship")
    def ship(order, priority="normal"):
        return order["id"], priority

    @queue.task(name="bill", queue="billing")
    def bill(order, priority="normal"):
        return order["id"] * 100

    queue.register_subscription("orders", "shipping", "ship")
    queue.register_subscription("orders", "billing", "bill", queue="billing")
    queue.register_subscription("orders", "audit", "audit", mode="log")

    # `priority` is the tasks' own argument; the delivery's is a publish option.
    options = {"idempotency_key": "order-1", "priority": 5}
    jobs = sorted(queue.publish("orders", {"id": 1}, priority="express", publish_options=options),
                  key=lambda job: job.task_name)
    assert [(job.task_name, job.queue, job.priority) for job in jobs] == [("bill", "billing", 5), ("ship", "default", 5)]
    again = queue.publish("orders", {"id": 1}, publish_options={"idempotency_key": "order-1"})
    assert sorted(job.id for job in again) == sorted(job.id for job in jobs)
    # The key holds off second deliveries, not a second message in the log.
    logged = [cloudpickle.loads(message[1]) for message in queue.read_topic_messages("orders", "audit", 10)]
    assert logged == [(({"id": 1},), {"priority": "express"}), (({"id": 1},), {})]

    with running_worker(queue, queues=["default", "billing"]):
        for job in jobs:
            wait_for_status(queue, job.id, "complete")
    assert [queue.result(job.id) for job in jobs] == [100, (1, "express")]
