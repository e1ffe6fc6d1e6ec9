"""A prefork child never outlives the worker process that started it. A
worker killed with SIGKILL mid-job leaves nothing running that job's body:
its child ends with it, so the worker started again under the same id runs
the job once more and alone.

The worker and its children are real processes; the task body notes in a
ledger of the test's own (a SQLite file) each start and end, with the pid
of the child it ran in."""

import json
import signal
import subprocess
import sys
import time


from test_worker_support import (DEADLINE_SECONDS, alive, child_env, children_of, new_ledger, new_queue, reaped, rows,
                                 wait_until)

# The application: its queue, its one task, and, run as a script, the
# worker. The children import it as "orphan_app:queue" from the worker's
# directory. A job sleeps for its argument only while the file "slow"
# exists there.
_APP = """
import json, os, sqlite3, sys, time
import drovek

queue = drovek.Queue(**json.loads(os.environ["ORPHAN_TEST_STORE"]), workers=1, scheduler_poll_interval_ms=10)

def note(event):
    ledger = sqlite3.connect(os.environ["ORPHAN_TEST_LEDGER"], timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?, ?)", (drovek.current_job().id, event, os.getpid()))
    ledger.close()

@queue.task(name="work")
def work(seconds):
    note("start")
    if os.path.exists("slow"):
        time.sleep(seconds)
    note("end")
    return seconds

if __name__ == "__main__":
    queue.run_worker(worker_id=sys.argv[1], pool="prefork", app_path="orphan_app:queue")
"""


def body_runs(ledger, job_id):
    """The (event, pid) rows of the job's task body, in the order written."""
    return rows(ledger, "SELECT event, pid FROM runs WHERE job_id = ? ORDER BY rowid", (job_id,))


def test_a_killed_prefork_worker_takes_its_running_child_with_it_and_a_restart_runs_the_job_once_more(
        tmp_path, sqlite_path):
    (tmp_path / "orphan_app.py").write_text(_APP)
    (tmp_path / "slow").touch()
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL, pid INTEGER NOT NULL", table="runs")
    queue = new_queue(sqlite_path, workers=1)
    work = queue.task(name="work")(lambda seconds: seconds)
    long = work.delay(15.0)
    env = {**child_env(), "ORPHAN_TEST_STORE": json.dumps({"db_path": sqlite_path}), "ORPHAN_TEST_LEDGER": ledger}

    def worker():
        return subprocess.Popen([sys.executable, "orphan_app.py", "w"], cwd=str(tmp_path), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    started = []
    with reaped(started):
        started.append(worker())
        [(_, child)] = wait_until(lambda: body_runs(ledger, long.id), "the long job to start")
        assert child in children_of(started[0].pid)
        started[0].send_signal(signal.SIGKILL)
        started[0].wait(timeout=DEADLINE_SECONDS)
        killed_at = time.monotonic()
        # Long before its 15 s body would end, however busy the machine.
        wait_until(lambda: not alive(child), "the child to end with its worker", seconds=10)
        assert time.monotonic() - killed_at < 10
        # Its body never got to its end, and never will.
        assert body_runs(ledger, long.id) == [("start", child)]
        assert queue.get_job(long.id).status == "running"

        (tmp_path / "slow").unlink()
        started.append(worker())
        done = wait_until(lambda: (job := queue.get_job(long.id)).status == "complete" and job,
                          "the job to complete under the restarted worker")
        restarted = started[1]
        [second_child] = children_of(restarted.pid)
        restarted.send_signal(signal.SIGKILL)
        restarted.wait(timeout=DEADLINE_SECONDS)
        wait_until(lambda: not alive(second_child), "the second child to end with its worker", seconds=10)

    assert done.retry_count == 1
    runs = body_runs(ledger, long.id)
    assert [event for event, _ in runs] == ["start", "start", "end"]
    assert runs[0][1] == child and runs[1][1] == runs[2][1] == second_child


def test_a_child_whose_parent_ended_before_it_could_ask_to_end_with_it_exits_before_its_hello(tmp_path):
    (tmp_path / "orphan_app.py").write_text(_APP)
    gone = subprocess.Popen([sys.executable, "-c", ""])
    gone.wait()
    env = {**child_env(), "ORPHAN_TEST_STORE": json.dumps({"db_path": str(tmp_path / "drovek.db")}),
           "DROVEK_PREFORK_PARENT_PID": str(gone.pid)}
    child = subprocess.run([sys.executable, "-m", "drovek.prefork", "orphan_app:queue"], cwd=str(tmp_path), env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE_SECONDS)
    assert (child.returncode, child.stdout) == (1, b"")
