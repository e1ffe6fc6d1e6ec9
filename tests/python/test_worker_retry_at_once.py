"""A retry due at once, on each backend: a worker process runs it as soon as
its failure is stored, never put back behind the claim of the try that just
failed, and never beside it.

The test counts, through a ledger of its own, how often each task body ran
and which tries overlapped, and checks every job's final state.
"""

import json
import subprocess
import sys

from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, new_queue, reaped, rows

TRIES = 5

# "flaky" fails every try but its last. Each try notes, as it starts, when
# its job was due (scheduled_at as the store holds it while it runs), and
# notes its end.
_WORKER = """
import json, sqlite3, sys, threading, time
import drovek

options, ledger_path, ids = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3].split(",")
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10)

def note(job_id, attempt, event, due=None):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs (job_id, try, event, due) VALUES (?, ?, ?, ?)",
                       (job_id, attempt, event, due))
    ledger.close()

@queue.task(name="flaky", max_retries=%(retries)d, retry_delays=[0] * %(retries)d)
def flaky():
    job = drovek.current_job()
    note(job.id, job.retry_count, "start", queue.get_job(job.id).scheduled_at)
    time.sleep(0.05)
    note(job.id, job.retry_count, "end")
    if job.retry_count < %(retries)d:
        raise RuntimeError(f"try {job.retry_count}")
    return job.retry_count

done = threading.Event()

def stop_when_done():
    while any(queue.get_job(job_id).status in ("pending", "running") for job_id in ids):
        time.sleep(0.05)
    done.set()
    queue.request_shutdown()

# The interpreter kept busy, as CPU-bound tasks keep it: every step of the
# worker that needs it, such as taking in an outcome, waits its turn.
def spin():
    while not done.is_set():
        pass

threading.Thread(target=stop_when_done, daemon=True).start()
threading.Thread(target=spin, daemon=True).start()
queue.run_worker(drain_timeout_secs=30)
""" % {"retries": TRIES - 1}


def test_a_retry_due_at_once_runs_as_soon_as_its_failure_is_stored(store, tmp_path):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "seq INTEGER PRIMARY KEY, job_id TEXT NOT NULL, try INTEGER NOT NULL, event TEXT NOT NULL, "
               "due INTEGER", table="runs")
    queue = new_queue(store)
    flaky = queue.task(name="flaky", max_retries=TRIES - 1, retry_delays=[0] * (TRIES - 1))(lambda: None)
    jobs = [flaky.delay().id for _ in range(3)]

    worker = subprocess.Popen([sys.executable, "-P", "-c", _WORKER, json.dumps(store.options), ledger, ",".join(jobs)],
                              env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    with reaped([worker]):
        _, errors = worker.communicate(timeout=DEADLINE_SECONDS * 4)
        assert worker.returncode == 0, errors

    for job_id in jobs:
        events = rows(ledger, "SELECT try, event FROM runs WHERE job_id = ? ORDER BY seq", (job_id,))
        # Every try ran once, each after the one before had ended.
        assert events == [(attempt, event) for attempt in range(TRIES) for event in ("start", "end")]
        job = queue.get_job(job_id)
        assert (job.status, job.retry_count) == ("complete", TRIES - 1)
        failed_at = {error["attempt"]: error["failed_at"] for error in queue.get_job_errors(job_id)}
        assert sorted(failed_at) == list(range(TRIES - 1))
        # A retry goes out due at the instant its failure was decided, just
        # before the failure is stored. A claim of it put back and claimed
        # again makes it due half a second after that claim, which came
        # after the failure was stored.
        due = dict(rows(ledger, "SELECT try, due FROM runs WHERE job_id = ? AND event = 'start'", (job_id,)))
        put_back = {attempt: (due[attempt], failed_at[attempt - 1]) for attempt in range(1, TRIES)
                    if due[attempt] > failed_at[attempt - 1]}
        assert put_back == {}, "retries put back before they ran: {try: (due, previous failure stored)}"
