"""Periodic schedules and published calls from the package: each runs its
task with the arguments it was given, through a real worker on each backend."""

import cloudpickle

from test_worker_support import new_queue, running_worker, wait_for_status, wait_until


def test_periodic_schedules_run_their_tasks_with_their_arguments(store):
    queue = new_queue(store, scheduler_poll_interval_ms=1)
    calls = []

    @queue.task(name="add")
    def add(a, b, scale=1):
        calls.append(("add", (a + b) * scale))

    @queue.task(name="ping", queue="pings")
    def ping():
        calls.append(("ping", None))

    @queue.task(name="noop")
    def noop():
        pass

    queue.register_periodic("sum", add, "* * * * * *", args=[1, 2], kwargs={"scale": 10})
    queue.register_periodic("bare", "ping", "* * * * * *")
    # A schedule goes to the queue its task was declared with.
    assert {task["name"]: task["queue"] for task in queue.list_periodic()} == {"sum": "default", "bare": "pings"}

    def both_ran():
        # Work keeps the poll loop at its base interval, so that its periodic
        # step (every 60 cycles) comes round well within a second.
        noop.delay()
        return {name for name, _ in calls} == {"add", "ping"}

    with running_worker(queue, queues=["default", "pings"]):
        wait_until(both_ran, "a run of each schedule")
    assert set(calls) == {("add", 30), ("ping", None)}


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
