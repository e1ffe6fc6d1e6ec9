"""The application the prefork children of a remote executor import in the
executor tests: ``executor_app:queue``.

Its store is the file EXECUTOR_TEST_DB. Every run of a task body appends
the job's id as one line to a file named after the task in the folder
EXECUTOR_TEST_RUNS, so a test can count how often each job ran.
"""

import os
import signal
import time

import drovek

queue = drovek.Queue(db_path=os.environ["EXECUTOR_TEST_DB"])


def note(task_name):
    """Records a run of the current job's body; returns how many it has had."""
    job_id = drovek.current_job().id
    path = os.path.join(os.environ["EXECUTOR_TEST_RUNS"], task_name)
    with open(path, "a") as runs:
        runs.write(job_id + "\n")
    with open(path) as runs:
        return runs.read().split().count(job_id)


@queue.task(name="echo")
def echo(value):
    note("echo")
    return value


@queue.task(name="nothing")
def nothing():
    note("nothing")


@queue.task(name="rejected", dont_retry_on=[ValueError])
def rejected():
    note("rejected")
    raise ValueError("rejected for good")


@queue.task(name="flaky")
def flaky():
    note("flaky")
    raise RuntimeError("worth another try")


@queue.task(name="lazy")
def lazy(n):
    """Returns what no pickle can store."""
    note("lazy")
    return (i for i in range(n))


@queue.task(name="slow")
def slow(seconds):
    note("slow")
    time.sleep(seconds)
    return seconds


@queue.task(name="marked")
def marked(seconds):
    """Notes its start under "marked" and its end under "marked_end"."""
    note("marked")
    time.sleep(seconds)
    note("marked_end")
    return seconds


@queue.task(name="chatty")
def chatty(steps):
    """Reports its progress and logs a line at each step, every second one
    with an extra text."""
    job_id = drovek.current_job().id
    for step in range(1, steps + 1):
        queue.update_progress(job_id, step * 100 // steps)
        queue.write_task_log(job_id, "chatty", "INFO", f"step {step}", extra=f"extra {step}" if step % 2 == 0 else None)
    note("chatty")
    return steps


@queue.task(name="doomed")
def doomed():
    """Its child dies mid-job the first time; later runs return the pid."""
    if note("doomed") == 1:
        os.kill(os.getpid(), signal.SIGKILL)
    return os.getpid()
