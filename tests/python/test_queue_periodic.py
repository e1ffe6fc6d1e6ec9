"""Periodic tasks from Python: registration, listing, pause, resume and deletion, and two worker processes
firing one schedule."""

import inspect
import subprocess
import sys
import time

import cloudpickle
import pytest

from drovek import _drovek
from test_worker_support import child_env, new_ledger, reaped, rows

PERIODIC_KEYS = ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]
HOUR_MS = 3_600_000
DAY_MS = 24 * HOUR_MS


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def now_ms():
    return time.time_ns() // 1_000_000


def next_boundary(instant, period, offset=0):
    """The first instant after `instant` that is `offset` past a multiple of `period`."""
    return (instant - offset) // period * period + period + offset


def tasks(queue):
    return {task["name"]: task for task in queue.list_periodic()}


@pytest.mark.parametrize("name, signature, doc", [
    ("register_periodic",
     "(self, /, name, task_name, cron_expr, args=None, kwargs=None, queue='default', timezone=None)",
     "Register a periodic task schedule in this queue's namespace, or replace the one of\n"
     "that name there, or take in the one an earlier version stored under it, which\n"
     "belongs to no namespace known. Raises ValueError if another namespace holds the name.\n\n"
     "``args`` is the task's call, serialized, as bytes or another bytes-like object: each run's job\n"
     "takes it as its payload, and anything else (a tuple of arguments, a list, a str) is refused\n"
     "with TypeError. ``kwargs`` is stored beside it as given; a run's job does not take it."),
    ("list_periodic", "(self, /)",
     "List the periodic tasks of this queue's namespace, and those of no namespace known\n"
     "that an earlier version stored, enabled or paused. Omits the opaque\n"
     "args/kwargs payloads; `last_run`/`next_run` are Unix milliseconds."),
    ("delete_periodic", "(self, /, name)",
     "Remove a periodic task. Returns false if this queue's namespace had no task of that name."),
    ("pause_periodic", "(self, /, name)",
     "Pause a periodic task so it stops firing. Returns false if this queue's namespace has no\n"
     "task of that name."),
    ("resume_periodic", "(self, /, name)",
     "Resume a paused periodic task. Returns false if this queue's namespace has no task of\n"
     "that name."),
])
def test_signatures_and_docs(name, signature, doc):
    method = getattr(_drovek.PyQueue, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_registration_and_registering_again(store, queue):
    before = now_ms()
    queue.register_periodic("hourly", "tasks.report", "0 0 * * * *", args=b"\x01", kwargs=bytearray(b"\x02"))
    # 09:00 in Tokyo is midnight UTC.
    queue.register_periodic("tokyo", "tasks.morning", "0 0 9 * * *", queue="mail", timezone="Asia/Tokyo")
    after = now_ms()
    listed = tasks(queue)
    assert [list(task) for task in listed.values()] == [PERIODIC_KEYS, PERIODIC_KEYS]
    assert listed["hourly"] == dict(name="hourly", task_name="tasks.report", cron_expr="0 0 * * * *", queue="default",
                                    enabled=True, last_run=None, next_run=listed["hourly"]["next_run"], timezone=None)
    assert listed["hourly"]["next_run"] in {next_boundary(before, HOUR_MS), next_boundary(after, HOUR_MS)}
    assert listed["tokyo"]["next_run"] in {next_boundary(before, DAY_MS), next_boundary(after, DAY_MS)}
    assert (listed["tokyo"]["queue"], listed["tokyo"]["timezone"]) == ("mail", "Asia/Tokyo")

    # Registering the name again replaces the schedule and enables it again.
    assert queue.pause_periodic("hourly") is True
    before = now_ms()
    queue.register_periodic("hourly", "tasks.other", "0 30 * * * *", queue="q2")
    after = now_ms()
    again = tasks(queue)["hourly"]
    assert (again["task_name"], again["cron_expr"], again["queue"], again["enabled"]) == (
        "tasks.other", "0 30 * * * *", "q2", True)
    assert again["next_run"] in {next_boundary(before, HOUR_MS, HOUR_MS // 2),
                                 next_boundary(after, HOUR_MS, HOUR_MS // 2)}
    assert len(queue.list_periodic()) == 2


def test_pause_resume_and_delete(store, queue):
    queue.register_periodic("job", "t", "*/5 * * * * *")
    next_run = tasks(queue)["job"]["next_run"]
    for method, registered, enabled in [("pause_periodic", True, False), ("pause_periodic", True, False),
                                        ("resume_periodic", True, True), ("pause_periodic", True, False)]:
        assert getattr(queue, method)("job") is registered
        assert getattr(queue, method)("never") is False
        assert tasks(queue)["job"]["enabled"] is enabled
    # Pausing leaves the schedule where it was.
    assert tasks(queue)["job"]["next_run"] == next_run
    assert queue.delete_periodic("job") is True
    assert queue.delete_periodic("job") is False
    assert queue.list_periodic() == []
    assert queue.resume_periodic("job") is False


@pytest.mark.parametrize("cron_expr, timezone, message", [
    ("0 0 9 * * *", "Mars/Olympus_Mons", "config error: invalid timezone 'Mars/Olympus_Mons'"),
    ("0 0 0 1 1 * 1999", None, "config error: no next run time for '0 0 0 1 1 * 1999'"),
    ("0 0 0 1 1 * 1999", "Europe/Berlin", "config error: no next run time for '0 0 0 1 1 * 1999'"),
])
def test_schedule_errors_raise_value_error_and_store_nothing(store, queue, cron_expr, timezone, message):
    with pytest.raises(ValueError) as raised:
        queue.register_periodic("bad", "t", cron_expr, timezone=timezone)
    assert str(raised.value) == message
    assert queue.list_periodic() == []


def test_an_expression_that_does_not_parse_names_itself(store, queue):
    with pytest.raises(ValueError, match=r"^config error: invalid cron expression 'every monday': \S"):
        queue.register_periodic("bad", "t", "every monday")
    assert queue.list_periodic() == []


_WORKER = """
import json, os, sqlite3, sys, threading, time
import drovek

options, ledger_path, stop_at = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3])
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=2)

@queue.task(name="tick")
def tick(n):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger (job_id, n) VALUES (?, ?)", (drovek.current_job().id, n))
    ledger.close()

@queue.task(name="noop")
def noop():
    pass

# A stop asked for before run_worker has begun would be forgotten, and a
# loaded machine may take longer than the window to get there: the stop
# waits, past the window, until this worker is registered and three runs
# have been made.
worker_id = f"periodic-{os.getpid()}"

def stop_in_time():
    threading.Event().wait(max(0.0, stop_at - time.time()))
    ledger = sqlite3.connect(ledger_path, timeout=60)
    while (worker_id not in {worker["worker_id"] for worker in queue.list_workers()}
           or ledger.execute("SELECT COUNT(*) FROM ledger WHERE n = 7").fetchone()[0] < 3):
        time.sleep(0.05)
    ledger.close()
    queue.request_shutdown()

threading.Thread(target=stop_in_time, daemon=True).start()
queue.run_worker(drain_timeout_secs=10, worker_id=worker_id)
"""


def test_two_worker_processes_enqueue_each_due_run_once(store, tmp_path):
    ledger_path = str(tmp_path / "ledger.db")
    new_ledger(ledger_path)

    queue = _drovek.PyQueue(**store.options)
    queue.register_periodic("every-second", "tick", "* * * * * *", args=cloudpickle.dumps(((7,), {})))
    stop_at = time.time() + 4.5
    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", _WORKER, store.to_json(), ledger_path, str(stop_at)],
                         env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    # A steady trickle of work keeps both schedulers polling at their base
    # interval, so the periodic step (every 60 ticks) runs several times a
    # second in each process.
    payload = cloudpickle.dumps(((), {}))
    with reaped(workers):
        while time.time() < stop_at - 0.5:
            queue.enqueue("noop", payload)
            time.sleep(0.005)
        for worker in workers:
            _, errors = worker.communicate(timeout=60)
            assert worker.returncode == 0, errors

    keys = sorted(job.unique_key for job in queue.list_jobs(task_name="tick", limit=10_000))
    due_runs = [int(key.rsplit(":", 1)[1]) for key in keys]
    assert all(key.startswith("periodic:every-second:") for key in keys)
    # One job per due run, each keyed by its whole-second due time.
    assert len(set(keys)) == len(keys)
    assert all(due % 1000 == 0 for due in due_runs)
    assert len(keys) >= 3, keys
    executed = [queue.get_job(job_id).unique_key for job_id, n in rows(ledger_path, "SELECT job_id, n FROM ledger")
                if n == 7]
    # No run executed twice; the last runs may still wait at the shutdown.
    assert len(set(executed)) == len(executed) >= 2
    assert set(executed) <= set(keys)
