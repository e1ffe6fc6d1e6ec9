"""An idle worker starts a job as soon as it is stored, wherever it was
enqueued: the worker below polls once a minute, far beyond the test's
deadline, so only a wake-up can start the job in time."""

import os
import subprocess
import sys
import time

from test_worker_support import child_env, new_queue, running_worker, wait_for_status

_ENQUEUE_ELSEWHERE = """
import sys
import drovek

queue = drovek.Queue(db_path=sys.argv[1])
job = queue.task(name="answer")(lambda: 42).delay()
print(job.id)
"""


def idle_queue(path):
    queue = new_queue(path, workers=1, scheduler_poll_interval_ms=60_000)
    return queue, queue.task(name="answer")(lambda: 42)


def test_an_enqueue_in_this_process_wakes_an_idle_worker(sqlite_path):
    queue, answer = idle_queue(sqlite_path)
    with running_worker(queue):
        time.sleep(0.3)  # the loop is in its first minute-long wait by now
        job = answer.delay()
        wait_for_status(queue, job.id, "complete")
    assert queue.result(job.id) == 42


def test_an_enqueue_by_another_process_wakes_an_idle_worker(sqlite_path):
    queue, _ = idle_queue(sqlite_path)
    with running_worker(queue):
        time.sleep(0.3)
        enqueued = subprocess.run([sys.executable, "-P", "-c", _ENQUEUE_ELSEWHERE, sqlite_path], capture_output=True,
                                  text=True, timeout=60, env=child_env(), cwd=os.path.dirname(sqlite_path))
        assert enqueued.returncode == 0, enqueued.stderr
        job_id = enqueued.stdout.strip()
        wait_for_status(queue, job_id, "complete")
    assert queue.result(job_id) == 42
