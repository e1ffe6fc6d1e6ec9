"""A worker processing a few jobs on SQLite in a temporary directory, which it removes as it ends.

Enqueues jobs, runs a worker on a background thread, prints what happens to
each job (one of them fails, is retried, then lands in the dead letters),
and shuts the worker down once every job has finished.
"""

import asyncio
import logging
import os
import sys
import tempfile
import threading
import time

import drovek
from drovek import EventType

FINISHED = {"complete", "dead", "cancelled"}
_print_lock = threading.Lock()


def say(line):
    # Tasks print from worker threads; one write per line keeps lines whole.
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main():
    # The worker logs each failure with its traceback; this demo prints its
    # own one-line account instead.
    logging.getLogger("drovek").setLevel(logging.CRITICAL)
    with tempfile.TemporaryDirectory(prefix="drovek-demo-") as directory:
        run(directory)


def run(directory):
    queue = drovek.Queue(db_path=os.path.join(directory, "demo.db"), workers=2, scheduler_poll_interval_ms=20)

    @queue.task(name="add")
    def add(a, b):
        say(f"  started   add({a}, {b})")
        return a + b

    @queue.task(name="greet")
    async def greet(name):
        say(f"  started   greet({name!r}) on the event loop")
        await asyncio.sleep(0.1)
        return f"hello, {name}"

    @queue.task(name="flaky", max_retries=1, retry_delays=[0.5])
    def flaky():
        attempt = drovek.current_job().retry_count + 1
        say(f"  started   flaky() attempt {attempt}")
        raise RuntimeError("the service is down")

    queue.on(EventType.JOB_RETRYING, lambda _, data: say(f"  retrying  {data['task_name']} after a failure"))
    queue.on(EventType.JOB_DEAD, lambda _, data: say(f"  dead      {data['task_name']} moved to the dead letters"))

    jobs = [add.delay(2, 3), add.delay(40, 2), greet.delay("drovek"), flaky.delay()]
    for job in jobs:
        say(f"enqueued  {job.task_name} ({job.id})")

    worker = threading.Thread(target=queue.run_worker, kwargs={"drain_timeout_secs": 5})
    worker.start()
    # Completions raise no event; the demo watches the stored status instead.
    reported = set()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(reported) < len(jobs):
        for job in jobs:
            stored = queue.get_job(job.id)
            if job.id not in reported and stored.status in FINISHED:
                reported.add(job.id)
                if stored.status == "complete":
                    say(f"  completed {stored.task_name} -> {queue.result(job.id)!r}")
        time.sleep(0.05)

    say("results:")
    for job in jobs:
        stored = queue.get_job(job.id)
        if stored.status == "complete":
            say(f"  {stored.task_name:6} complete  -> {queue.result(job.id)!r}")
        else:
            last_line = (stored.error or "").strip().splitlines()[-1:] or [""]
            say(f"  {stored.task_name:6} {stored.status:9} -> {last_line[0]}")
    queue.request_shutdown()
    worker.join()
    say("worker stopped")


if __name__ == "__main__":
    main()
