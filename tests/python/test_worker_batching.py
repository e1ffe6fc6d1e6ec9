"""Claiming one job at a time or many at once is a matter of speed only: a
mixed run (successes, retries, dead letters, cancellations, dependencies)
ends with the same stored jobs at every batch size, on each backend."""

import drovek
from test_worker_support import new_queue, running_worker, wait_until


def mixed_run(store, batch_size):
    queue = new_queue(store, workers=4, scheduler_batch_size=batch_size)
    retry_now = {"retry_delays": [0.0]}

    @queue.task(name="double")
    def double(n):
        return 2 * n

    @queue.task(name="flaky", max_retries=2, **retry_now)
    def flaky(n):
        if drovek.current_job().retry_count == 0:
            raise RuntimeError(f"first try of {n} fails")
        return n

    @queue.task(name="broken", max_retries=1, **retry_now)
    def broken(n):
        raise ValueError(f"{n} never works")

    @queue.task(name="stopped")
    def stopped(n):
        raise drovek.TaskCancelledError(f"{n} stops")

    jobs = {}
    jobs.update({f"double-{n}": double.delay(n) for n in range(20)})
    jobs.update({f"flaky-{n}": flaky.delay(n) for n in range(5)})
    jobs.update({f"broken-{n}": broken.delay(n) for n in range(5)})
    jobs.update({f"stopped-{n}": stopped.delay(n) for n in range(3)})
    for n in range(3):
        root = double.delay(100 + n)
        jobs[f"root-{n}"] = root
        jobs[f"after-root-{n}"] = double.enqueue(args=(200 + n,), depends_on=[root.id])
    for n in range(2):
        # Cancelled before it could run, and what waits on it with it.
        late = double.enqueue(args=(300 + n,), delay_seconds=3600)
        jobs[f"late-{n}"] = late
        jobs[f"after-late-{n}"] = double.enqueue(args=(400 + n,), depends_on=[late.id])
        assert queue.cancel_job(late.id)

    with running_worker(queue):
        wait_until(lambda: all(queue.get_job(job.id).status not in ("pending", "running") for job in jobs.values()),
                   "every job to end")

    def summary(job):
        stored = queue.get_job(job.id)
        error = stored.error.splitlines()[0] if stored.error else None
        result = queue.result(job.id) if stored.status == "complete" else None
        return stored.status, stored.retry_count, error, result

    ends = {name: summary(job) for name, job in jobs.items()}
    # Errors that name a job name it by id, which differs between the runs.
    for name, (status, retries, error, result) in ends.items():
        if error and error.startswith("dependency cancelled: "):
            ends[name] = (status, retries, "dependency cancelled", result)
    return ends


def test_every_batch_size_stores_the_same_ends(store):
    one = mixed_run(store, 1)
    many = mixed_run(store.fresh(), 64)
    assert one == many
    # The run does meet each kind of end.
    assert {status for status, *_ in one.values()} == {"complete", "dead", "cancelled"}
    assert one["flaky-0"][:2] == ("complete", 1)
    assert one["after-late-0"][0] == "cancelled"

