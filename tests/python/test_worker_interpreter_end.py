"""A process that runs a worker, or enqueues, on a thread of its own, on each
backend: however its main thread ends (it returns, calls sys.exit, or takes a
Ctrl-C), the process ends with its own exit status, and the worker's jobs end
or go back to the queue without using a retry, each only once its task has
left: a process that lingers runs none of them on beside another worker."""

import concurrent.futures
import contextlib
import json
import signal
import subprocess
import sys
import time

import pytest

from store_access import Store
from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue, reaped,
                                 rows, sigint_at_default, wait_until)

# The application: its tasks, and a main part that starts a worker or an
# enqueue loop on a thread, then ends as the test asks. Prefork children
# import it as "app".
APP = """
import asyncio, json, logging, os, sqlite3, sys, threading, time
import drovek
from drovek.exceptions import WorkerStoppedError
""" + NOTE_IN_LEDGER + """
options = json.loads(os.environ["APP_STORE"])
if options.get("backend") == "postgres":
    # Many of these processes at once stay within the server's connections.
    options["pool_size"] = 2
queue = drovek.Queue(**options, namespace=os.environ["APP_NAMESPACE"], workers=2, scheduler_poll_interval_ms=10)
LONG = float(os.environ.get("APP_LONG", 120))


@queue.task(name="short")
def short():
    note("start")
    time.sleep(0.3)
    note("end")


def runs_long(step):
    note("start")
    end = time.monotonic() + LONG
    try:
        while time.monotonic() < end:
            step()
    except BaseException:
        note("left")
        raise
    note("end")


@queue.task(name="sleeps")
def sleeps():
    runs_long(lambda: time.sleep(0.01))


# Keeps the interpreter busy: the thread lets go of the lock only when
# another one asks for it.
@queue.task(name="spins")
def spins():
    runs_long(lambda: None)


@queue.task(name="catches")
def catches():
    try:
        runs_long(lambda: time.sleep(0.01))
    except WorkerStoppedError:
        note("caught")
        return "stopped"


# One call into C: no Python instruction of the task's runs before it
# returns.
@queue.task(name="blocks")
def blocks():
    note("start")
    time.sleep(LONG)
    note("end")


@queue.task(name="awaits")
async def awaits():
    note("start")
    try:
        await asyncio.sleep(LONG)
    except BaseException:
        note("left")
        raise
    note("end")


# Holds up the event loop, and with it every cancellation.
@queue.task(name="blocks_loop")
async def blocks_loop():
    note("start")
    time.sleep(LONG)
    note("end")


def started(ids):
    ledger = sqlite3.connect(os.environ["APP_LEDGER"], timeout=60)
    try:
        marks = ",".join("?" * len(ids))
        return ledger.execute(f"SELECT count(*) FROM runs WHERE event = 'start' AND job_id IN ({marks})",
                              ids).fetchone()[0]
    finally:
        ledger.close()


def enqueue_forever():
    while True:
        short.delay()
        queue.stats()


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    config = json.loads(sys.argv[1])
    if config["loop"] == "serve":
        # Another worker of the store, on the main thread, until Ctrl-C.
        queue.run_worker(drain_timeout_secs=5)
    elif config["loop"] == "enqueue":
        threading.Thread(target=enqueue_forever, daemon=True).start()
        time.sleep(0.5)
    else:
        ids = [globals()[config["task"]].delay().id for _ in range(config["jobs"])]
        print(json.dumps(ids), flush=True)
        options = {"drain_timeout_secs": config["drain"]}
        if config["pool"] == "prefork":
            options.update(pool="prefork", app_path="app:queue")
        threading.Thread(target=queue.run_worker, kwargs=options, daemon=config["daemon"]).start()
        while not started(ids):
            time.sleep(0.02)
    print("ready", flush=True)
    if config.get("linger"):
        # The application's own thread, which keeps the process alive past
        # the main thread's end.
        threading.Thread(target=time.sleep, args=(config["linger"],)).start()
    if config["end"] == "signal":
        time.sleep(600)
    if config["end"] == "fork":
        began = time.monotonic()
        child = os.fork()
        if child == 0:
            sys.exit(0)
        os.waitpid(child, 0)
        print(time.monotonic() - began, flush=True)
        sys.exit(3)
    if config["end"] == "exit":
        sys.exit(3)
"""

# Processes started at once: enough to meet the exit in many states, few
# enough for a loaded machine and a shared PostgreSQL server.
AT_ONCE = 10


class App:
    """The application in a directory of its own, on the test's store; each
    run works in a namespace of its own."""

    def __init__(self, directory, store):
        self.directory = directory
        self.store = store
        self.ledger = str(directory / "ledger.db")
        new_ledger(self.ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
        (directory / "app.py").write_text(APP)

    def start(self, namespace, log=None, long=None, **config):
        """`log` names the log file (the namespace by default); `long` is how
        many seconds the long tasks run (120 by default)."""
        env = child_env()
        env.update(APP_STORE=self.store.to_json(), APP_NAMESPACE=namespace, APP_LEDGER=self.ledger)
        if long is not None:
            env.update(APP_LONG=str(long))
        errors = open(self.directory / f"{log or namespace}.log", "w")
        # Run as a script, so that its directory is on the path of the
        # prefork children that import it.
        return subprocess.Popen([sys.executable, "app.py", json.dumps(config)], cwd=str(self.directory), env=env,
                                stdout=subprocess.PIPE, stderr=errors, text=True, preexec_fn=sigint_at_default)

    def log(self, namespace):
        return (self.directory / f"{namespace}.log").read_text()

    def queue(self, namespace):
        return new_queue(self.store, namespace=namespace)


def events(app, job_id):
    """What the job's task bodies noted, in the order they noted it."""
    return [event for (event,) in rows(app.ledger, "SELECT event FROM runs WHERE job_id = ? ORDER BY rowid", (job_id,))]


def read_ids(process):
    return json.loads(process.stdout.readline())


def assert_no_retry_used(app, namespace, ids, outcomes):
    """Each job ended (its body ran to its end once) or went back to the
    queue, with no retry used and no error recorded; `outcomes` are the
    statuses allowed."""
    queue = app.queue(namespace)
    for job_id in ids:
        job = queue.get_job(job_id)
        assert (job.status in outcomes, job.retry_count, queue.get_job_errors(job_id)) == (True, 0, []), job.status
        starts, ends = body_runs(app.ledger, job_id)
        if job.status == "complete":
            assert (starts, ends) == (1, 1)
        else:
            assert (starts, ends) in {(0, 0), (1, 0)}
    # Nothing is left running under a claim of the ended worker.
    assert not app.store.execution_claims()


def run_to_end(app, namespace, config):
    process = app.start(namespace, **config)
    with reaped([process]):
        ids = read_ids(process) if config["loop"] == "worker" else []
        output, _ = process.communicate(timeout=DEADLINE_SECONDS * 3)
    return process.returncode, ids, output


def main_thread_waits_in(pid):
    """The kernel function the process's main thread waits in."""
    with open(f"/proc/{pid}/wchan") as wchan:
        return wchan.read()


def end_mid_job(app, end, **config):
    """Runs a worker on a thread, and ends the main thread (sys.exit, or a
    Ctrl-C) once a job has started: the jobs, and how long the process took
    to end from there."""
    process = app.start("run", loop="worker", end=end, **config)
    with reaped([process]):
        ids = read_ids(process)
        assert process.stdout.readline() == "ready\n", app.log("run")
        ending = time.monotonic()
        if end == "signal":
            # Python answers a signal that lands before the main thread's
            # sleep has begun only at its next instruction, which comes 600 s
            # later: the Ctrl-C waits until the main thread sleeps, and must
            # wake it, whichever thread the kernel hands it to.
            wait_until(lambda: "nanosleep" in main_thread_waits_in(process.pid), "the main thread to sleep")
            ending = time.monotonic()
            process.send_signal(signal.SIGINT)
        process.communicate(timeout=DEADLINE_SECONDS * 3)
        took = time.monotonic() - ending
    assert process.returncode == (3 if end == "exit" else -signal.SIGINT), app.log("run")
    return ids, took


# A worker on a daemon thread, stopped mid-job, and a thread that enqueues
# and reads counts without pause: the interpreter's end meets them inside
# the extension, holding or waiting for the interpreter lock.
@pytest.mark.parametrize("loop", ["worker", "enqueue"])
@pytest.mark.parametrize(("end", "status"), [("return", 0), ("exit", 3)])
def test_a_process_with_a_daemon_thread_in_the_extension_ends_with_its_own_status(store, tmp_path, loop, end,
                                                                                   status):
    app = App(tmp_path, store)
    config = {"loop": loop, "task": "short", "jobs": 4, "drain": 20, "pool": "threads", "daemon": True, "end": end}
    namespaces = [f"run{n}" for n in range(20)]
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as runs:
        ended = dict(zip(namespaces, runs.map(lambda namespace: run_to_end(app, namespace, config), namespaces)))
    assert {namespace: returncode for namespace, (returncode, _, _) in ended.items()} == dict.fromkeys(
        namespaces, status), {namespace: app.log(namespace)[-2000:] for namespace in namespaces}
    for namespace, (_, ids, _) in ended.items():
        assert "terminate called" not in app.log(namespace)
        assert_no_retry_used(app, namespace, ids, {"complete", "pending"})
        if loop == "worker":
            # The job running as the main thread ended ran to its end.
            assert "complete" in {app.queue(namespace).get_job(job_id).status for job_id in ids}


# A job that runs on past the drain window: on a thread that sleeps in
# short steps or keeps the interpreter busy, as a coroutine, in a prefork
# child. The worker's thread is a daemon or not; the main thread calls
# sys.exit or takes a Ctrl-C. A task on a thread or a coroutine is stopped
# where it runs, and has left before its job goes back.
@pytest.mark.parametrize(("daemon", "pool", "task", "noted"), [
    (False, "threads", "sleeps", ["start", "left"]),
    (True, "threads", "spins", ["start", "left"]),
    (False, "threads", "awaits", ["start", "left"]),
    (False, "prefork", "sleeps", ["start"]),
])
@pytest.mark.parametrize("end", ["exit", "signal"])
def test_a_job_running_past_the_drain_window_goes_back_to_the_queue_as_the_interpreter_ends(store, tmp_path, daemon,
                                                                                              pool, task, noted, end):
    app = App(tmp_path, store)
    drain = 2
    ids, took = end_mid_job(app, end, task=task, jobs=1, drain=drain, pool=pool, daemon=daemon)
    # Not for good, as a worker on a thread of its own kept the process
    # alive: within its drain window, with room for a loaded machine.
    assert took < drain + DEADLINE_SECONDS, took
    assert "returned to the queue" in app.log("run")
    assert_no_retry_used(app, "run", ids, {"pending"})
    assert events(app, ids[0]) == noted


@contextlib.contextmanager
def lingering_with_another_worker(app, task, linger):
    """Runs a worker on a non-daemon thread of an application that calls
    sys.exit once the job's task has started, while a thread of its own
    keeps the process alive `linger` seconds more; and, from then on, a
    second worker process on the same store, whose long tasks take a second.
    Yields the job's id and the first process, which has ended with its own
    status by the end of the block."""
    first = app.start("run", loop="worker", end="exit", task=task, jobs=1, drain=2, pool="threads", daemon=False,
                      linger=linger)
    with reaped([first]) as processes:
        job_id = read_ids(first)[0]
        assert first.stdout.readline() == "ready\n", app.log("run")
        other = app.start("run", log="other", long=1, loop="serve", end="return")
        processes.append(other)
        yield job_id, first
        first.communicate(timeout=linger + DEADLINE_SECONDS * 3)
        assert first.returncode == 3, app.log("run")
        other.send_signal(signal.SIGINT)
        other.communicate(timeout=DEADLINE_SECONDS * 3)


# A task on a thread or a coroutine still running once the drain window has
# passed is stopped where it runs, as its time-out would stop it, and its
# job goes back only once it has left: the other worker runs it to its end,
# no retry used, never beside it. A task that catches the stop and returns a
# value has succeeded.
@pytest.mark.parametrize(("task", "noted", "result"), [
    ("sleeps", ["start", "left", "start", "end"], None),
    ("catches", ["start", "left", "caught"], "stopped"),
    ("awaits", ["start", "left", "start", "end"], None),
])
def test_a_running_task_leaves_before_its_job_goes_back_while_the_process_lingers(store, tmp_path, task, noted,
                                                                                  result):
    app = App(tmp_path, store)
    queue = app.queue("run")
    with lingering_with_another_worker(app, task, linger=20) as (job_id, _):
        wait_until(lambda: queue.get_job(job_id).status == "complete", "the job to end", DEADLINE_SECONDS * 2)
    job = queue.get_job(job_id)
    assert (events(app, job_id), job.retry_count, queue.get_job_errors(job_id)) == (noted, 0, [])
    assert queue.result(job_id) == result
    assert "returned to the queue" in app.log("run")
    assert not app.store.execution_claims()


# A task in one long call into C cannot be stopped before the call returns,
# nor can a coroutine whose call holds up the event loop: its job stays
# running under the ended worker's claim for as long as the process
# lingers, the other worker starting none of it meanwhile, and the process
# still ends with its own status. Recovery takes the job up once the ended
# worker's heartbeat is stale, a retry used, as for a killed worker.
@pytest.mark.parametrize("task", ["blocks", "blocks_loop"])
def test_a_task_blocked_in_a_call_keeps_its_job_until_recovery_takes_it_up(store, tmp_path, task):
    app = App(tmp_path, store)
    queue = app.queue("run")
    linger = 15
    with lingering_with_another_worker(app, task, linger) as (job_id, first):
        ending = time.monotonic()
        wait_until(lambda: first.poll() is not None, "the application to end", linger + DEADLINE_SECONDS * 3)
        # Held up neither by the call, which has 120 s to run, nor by the
        # thread that waits for it.
        took = time.monotonic() - ending
        assert took < linger + DEADLINE_SECONDS, took
        assert (events(app, job_id), queue.get_job(job_id).status) == (["start"], "running")
        assert "its job stays running under this worker's claim" in app.log("run")
        # Stale 30 s after the last heartbeat; the other worker's sweeps then
        # take the job up.
        wait_until(lambda: queue.get_job(job_id).status == "complete", "recovery of the job", 30 + DEADLINE_SECONDS * 2)
    job = queue.get_job(job_id)
    assert (events(app, job_id), job.retry_count) == (["start", "start", "end"], 1)
    assert "died" in queue.get_job_errors(job_id)[0]["error"]


# Jobs that end within the drain window end, and the process ends with
# them, without waiting for the rest of the window.
@pytest.mark.parametrize("end", ["exit", "signal"])
def test_jobs_that_end_within_the_drain_window_end_before_the_process_does(store, tmp_path, end):
    app = App(tmp_path, store)
    drain = 120
    ids, took = end_mid_job(app, end, task="short", jobs=2, drain=drain, pool="threads", daemon=False)
    assert took < drain / 2, took
    assert_no_retry_used(app, "run", ids, {"complete", "pending"})
    assert app.queue("run").get_job(ids[0]).status == "complete"


# A second Ctrl-C while the process waits for its worker sends the running
# job back at once, long before the drain window has passed.
def test_a_second_ctrl_c_at_the_end_gives_the_running_jobs_back_at_once(store, tmp_path):
    app = App(tmp_path, store)
    drain = 300
    process = app.start("run", loop="worker", task="sleeps", jobs=1, drain=drain, pool="threads", daemon=False,
                        end="signal")
    with reaped([process]):
        ids = read_ids(process)
        assert process.stdout.readline() == "ready\n", app.log("run")
        process.send_signal(signal.SIGINT)
        wait_until(lambda: "the interpreter is ending" in app.log("run"), "the stop at the interpreter's end")
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=DEADLINE_SECONDS * 3)
    assert process.returncode == -signal.SIGINT, app.log("run")
    assert_no_retry_used(app, "run", ids, {"pending"})
    assert body_runs(app.ledger, ids[0]) == (1, 0)


# The child of a fork runs none of its parent's workers: its end waits for
# none of them.
def test_the_child_of_a_fork_ends_without_waiting_for_its_parents_worker(tmp_path, sqlite_path):
    app = App(tmp_path, Store({"db_path": sqlite_path}))
    process = app.start("run", loop="worker", task="short", jobs=1, drain=300, pool="threads", daemon=False, end="fork")
    with reaped([process]):
        ids = read_ids(process)
        output, _ = process.communicate(timeout=DEADLINE_SECONDS * 3)
    assert process.returncode == 3, app.log("run")
    assert output.splitlines()[0] == "ready"
    assert float(output.splitlines()[1]) < DEADLINE_SECONDS
    assert_no_retry_used(app, "run", ids, {"complete"})
