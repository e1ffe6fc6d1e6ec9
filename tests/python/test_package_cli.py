"""The worker command line: runs a module's queue until SIGTERM drains it."""

import signal
import subprocess
import sys

import cloudpickle

from test_worker_support import child_env, new_queue, rows, wait_for_status, wait_until

_APP = """
import os
import drovek

queue = drovek.Queue(db_path=os.environ["APP_DB"], workers=1, scheduler_poll_interval_ms=10)

@queue.task(name="shout")
def shout(text):
    return text.upper()
"""


def test_worker_command_runs_jobs_until_sigterm(tmp_path, sqlite_path):
    (tmp_path / "app.py").write_text(_APP)
    queue = new_queue(sqlite_path)
    job = queue.enqueue("shout", cloudpickle.dumps((("hi",), {})))
    env = child_env() | {"APP_DB": sqlite_path}
    worker = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--drain-timeout", "5"],
                              cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_status(queue, job.id, "complete")
        wait_until(lambda: rows(sqlite_path, "SELECT 1 FROM workers"), "the worker row")
    finally:
        worker.send_signal(signal.SIGTERM)
        _, errors = worker.communicate(timeout=60)
    assert worker.returncode == 0, errors
    assert queue.result(job.id) == "HI"
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []
