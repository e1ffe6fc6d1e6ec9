"""Helpers for the worker tests: a worker on a background thread, and waiting for stored state."""

import contextlib
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import drovek

DEADLINE_SECONDS = 30


def wait_until(predicate, what, seconds=DEADLINE_SECONDS):
    """Polls until `predicate()` is true; fails naming `what` after a generous deadline."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def wait_for_status(queue, job_id, statuses):
    statuses = {statuses} if isinstance(statuses, str) else set(statuses)
    return wait_until(lambda: (job := queue.get_job(job_id)) is not None and job.status in statuses and job,
                      f"job {job_id} to reach {statuses}")


@contextlib.contextmanager
def running_worker(queue, **options):
    """Runs `queue.run_worker(**options)` on a thread; requests shutdown and joins it on exit."""
    failures = []

    def serve():
        try:
            queue.run_worker(**options)
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            failures.append(error)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield thread
    finally:
        queue.request_shutdown()
        thread.join(DEADLINE_SECONDS)
        assert not thread.is_alive(), "run_worker did not return after the shutdown request"
    if failures:
        raise failures[0]


@contextlib.contextmanager
def worker_command(directory, app, queues, *options):
    """A worker process of the command `python -m drovek worker APP`, run in
    `directory`; stopped with SIGTERM on exit unless it has ended, killed if
    it outlasts the deadline. Its log goes to worker.log there: a pipe left
    unread would stall a busy worker once full."""
    with open(os.path.join(directory, "worker.log"), "a") as log:
        process = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", app, "--queues", queues,
                                    *options], cwd=directory, env=child_env(), stdout=log, stderr=subprocess.STDOUT)
    with reaped([process]):
        try:
            yield process
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            process.wait(timeout=DEADLINE_SECONDS)


@contextlib.contextmanager
def reaped(processes):
    """Kills whichever of `processes` (a list, which may grow in the block)
    still runs when the block ends, however it ends: a worker left behind
    would go on taking the jobs of later tests on the same store, the same
    Redis database above all. Their pipes are closed unread: a child of
    theirs that outlived them may hold the pipes open."""
    try:
        yield processes
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=DEADLINE_SECONDS)
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()


def sigint_at_default():
    """The `preexec_fn` of a child that a test interrupts with SIGINT. A run
    started with SIGINT ignored (nohup, `trap '' INT`, `cmd &` in a script)
    hands that on to every child, and an interpreter that starts with SIGINT
    ignored keeps it so and never raises KeyboardInterrupt, as a worker in
    the background must. Set back to the default before the exec, the child
    starts as one run from a terminal does."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def new_queue(where, **options):
    """A queue on `where`: a store_access.Store, or the path of an SQLite file."""
    options.setdefault("workers", 2)
    options.setdefault("scheduler_poll_interval_ms", 10)
    location = {"db_path": where} if isinstance(where, str) else where.options
    return drovek.Queue(**location, **options)


def new_ledger(path, columns="job_id TEXT NOT NULL, n INTEGER NOT NULL", table="ledger"):
    """A database of the test's own that witnesses every run of a task body
    apart from the queue's storage; WAL, so that worker processes append to
    it while the test reads."""
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.execute(f"CREATE TABLE {table} ({columns})")
    connection.close()


# For the application of a worker process a test starts, after its imports
# of os, sqlite3 and drovek: `note(event)` records an event of the running
# job's body in the ledger whose path APP_LEDGER holds (a table "runs" of
# (job_id, event) rows, as body_runs reads it).
NOTE_IN_LEDGER = """
def note(event):
    ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
    with ledger:
        ledger.execute("INSERT INTO runs VALUES (?, ?)", (drovek.current_job().id, event))
    ledger.close()
"""


def ledgered_app(directory, source):
    """Writes the application `source` (which opens its queue on the SQLite
    file APP_DB names and notes its bodies' runs with NOTE_IN_LEDGER) as
    app.py in `directory`, beside that file and a new ledger: (the store's
    path, the ledger's path, the environment of a worker command that
    imports app)."""
    (directory / "app.py").write_text(source)
    ledger = str(directory / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    db = str(directory / "queue.db")
    env = child_env() | {"APP_DB": db, "APP_LEDGER": ledger}
    env["PYTHONPATH"] += os.pathsep + str(directory)
    return db, ledger, env


# The program of prefork children (DROVEK_PYTHON) of which the first of a
# run gets SIGTERM as its first job reaches it, and has left before the job
# would have been queued for it; the next children are plain ones. The
# signal comes before the child's main thread would serve its first job
# even on an idle machine.
_LEAVES_AS_THE_JOB_ARRIVES = """
import os, signal, sys, time
from drovek import prefork

def read_frame(stream, read=prefork.read_frame):
    frame = read(stream)
    if frame is not None and frame[0]["type"] == "job" and not os.path.exists("left.flag"):
        open("left.flag", "w").close()
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(1)
    return frame

def serve(child, serve=prefork.Child.serve):
    time.sleep(0.5)
    serve(child)

prefork.read_frame = read_frame
prefork.Child.serve = serve
prefork.main(sys.argv[2:])
"""


def leaving_child_program(directory):
    """Writes the program of children that leave as their first job arrives
    in `directory`, whose file "left.flag" says that one has left when the
    children run there: its path, for DROVEK_PYTHON."""
    program = directory / "child.py"
    program.write_text(f"#!{sys.executable}\n" + _LEAVES_AS_THE_JOB_ARRIVES)
    program.chmod(0o755)
    return str(program)


def body_runs(ledger, job_id):
    """(starts, ends) of the job's task body, from a ledger whose table "runs"
    holds a (job_id, event) row for each "start" and "end"."""
    events = [event for (event,) in rows(ledger, "SELECT event FROM runs WHERE job_id = ?", (job_id,))]
    return events.count("start"), events.count("end")


def assert_never_run_again(queue, job_id, entry):
    """A replay of the job `job_id`, which a claim set aside, and a retry of
    its dead letter `entry` are each refused with what the set-aside found,
    in its own words, and leave the entry and the dead job as they are."""
    for call, argument, named in (("replay_job", job_id, f"job {job_id}"),
                                  ("retry_dead", entry["id"], f"dead letter {entry['id']} of job {job_id}")):
        with pytest.raises(RuntimeError) as raised:
            getattr(queue, call)(argument)
        assert str(raised.value) == f"{named} cannot be run again: it was {entry['error']}"
    assert [listed for listed in queue.dead_letters(limit=10) if listed["id"] == entry["id"]] == [entry]
    assert queue.get_job(job_id).status == "dead"


def rows(path, sql, parameters=()):
    """Reads the file itself: only for stored state that no queue method returns."""
    connection = sqlite3.connect(path)
    try:
        return connection.execute(sql, parameters).fetchall()
    finally:
        connection.close()


def alive(pid):
    """Whether the process runs: a zombie has ended, whoever is left to reap it."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children_of(pid):
    """The ids of the processes whose parent is `pid`, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def exit_statuses(pids, deadline):
    """The exit status of each of `pids`, children of this process, each
    waited for until the time.monotonic() `deadline`; one still running then
    is killed and given as "hung"."""
    exits = []
    for pid in pids:
        while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        if ended[0]:
            exits.append(os.waitstatus_to_exitcode(ended[1]))
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            exits.append("hung")
    return exits


def processes_in(directory):
    """The processes working in `directory`: a worker started there and
    whatever it or its tasks started, prefork children that outlived it
    included."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{entry}/cwd") == str(directory):
                found.append(int(entry))
        except OSError:
            continue
    return found


def run_bounded(arguments, cwd, env=None):
    """Runs `python -c ...` (`arguments`: the code, then its own) in a
    session of its own, with `env` (default: child_env()); kills the
    session, and fails, should it outlast the deadline. Its (status, stdout,
    stderr)."""
    process = subprocess.Popen([sys.executable, "-P", "-c", *arguments], cwd=cwd,
                               env=child_env() if env is None else env, text=True, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, errors = process.communicate(timeout=4 * DEADLINE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the forking process hung and was killed")
    return process.returncode, out, errors


def child_env():
    """The environment of a child interpreter that imports the same drovek
    package as the tests, and the tests' helpers (store_access)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(drovek.__file__))),
                                         os.path.dirname(os.path.abspath(__file__))])
    return env
