"""A stop that comes while a worker starts is kept: the worker stops as soon
as it can, claiming nothing when the stop came before its loop, draining
what it started otherwise, and ends with its normal status; a prefork
child still importing the application is given up, not waited for, and
none is left behind. A stop requested before run_worker is called is still
forgotten.

The worker command is a real process whose application signals it at a
moment of its start-up that it can name exactly (a record the worker logs,
the import in a prefork child), or whose test signals it as soon as its
first line is out; a ledger notes every start and end of a task body."""

import contextlib
import importlib
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import uuid

import pytest

import drovek
from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, alive, body_runs, child_env, new_ledger,
                                 processes_in, reaped, running_worker, sigint_at_default, wait_for_status, wait_until)

JOBS = 4

# The application, on the store of APP_STORE. APP_SIGNAL_AT names the moment
# a stop comes: the worker's record that it is "starting on" its store or
# has "started:", at which the command's own process sends itself
# APP_SIGNAL, or "child import", at which the first prefork child to import
# the application sends it to its parent and then takes its time. With
# APP_REQUEST_AT instead, a thread calls request_shutdown at that record,
# and the child of "child import" only takes its time, its pid in the file
# "importing" of APP_DIR.
_APP = """
import json, logging, os, signal, sqlite3, sys, threading, time
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + """

@queue.task(name="sleeps")
def sleeps(seconds):
    note("start")
    time.sleep(seconds)
    note("end")

SIGNALLED = bool(os.environ.get("APP_SIGNAL_AT"))
MOMENT = os.environ.get("APP_SIGNAL_AT") or os.environ.get("APP_REQUEST_AT", "")
SIGNAL = getattr(signal, os.environ.get("APP_SIGNAL", "SIGTERM"))

def stop_now():
    if SIGNALLED:
        os.kill(os.getpid(), SIGNAL)
    else:
        # From another thread, and only once it has been made.
        requester = threading.Thread(target=queue.request_shutdown)
        requester.start()
        requester.join()

# Stops the worker at its record of MOMENT, once.
class StopAt(logging.Handler):
    fired = False

    def emit(self, record):
        words = record.getMessage().split()
        if not self.fired and words[:2] == ["[drovek]", "worker"] and " ".join(words[3:]).startswith(MOMENT):
            self.fired = True
            stop_now()

stop_at = None
if MOMENT in ("starting on", "started:"):
    stop_at = StopAt()
    logging.getLogger("drovek.worker").addHandler(stop_at)

in_child = getattr(sys.modules["__main__"].__spec__, "name", None) == "drovek.prefork"
if in_child and MOMENT == "child import":
    try:
        first = os.open(os.path.join(os.environ["APP_DIR"], "importing"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    except FileExistsError:
        first = None
    if first is not None:
        os.write(first, str(os.getpid()).encode())
        os.close(first)
        if SIGNALLED:
            os.kill(os.getppid(), SIGNAL)
        # Longer than any wait of the tests, the handshake's included.
        time.sleep(120)
"""


@pytest.fixture
def app(tmp_path):
    """(directory, ledger, env, processes) of the application written in a
    directory of its own, the working directory of its worker commands, and
    the environment of a process of it; the worker processes in `processes`
    are killed after the test if they still run, and so is any process left
    in the directory."""
    directory = tmp_path / "app"
    directory.mkdir()
    (directory / "app.py").write_text(_APP)
    ledger = str(directory / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    env = child_env() | {"APP_STORE": json.dumps({"db_path": str(directory / "queue.db")}), "APP_LEDGER": ledger,
                         "APP_DIR": str(directory)}
    env["PYTHONPATH"] += os.pathsep + str(directory)
    processes = []
    with reaped(processes):
        try:
            yield directory, ledger, env, processes
        finally:
            for pid in processes_in(directory):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


def assert_settled(queue, ledger, jobs, before_loop):
    """Each job ran once, to its end, and is complete, or never ran and waits
    in the queue, no attempt spent; with a stop before the loop none ran. No
    worker is left registered."""
    runs = {job.id: body_runs(ledger, job.id) for job in jobs}
    states = {job.id: (queue.get_job(job.id).status, queue.get_job(job.id).retry_count) for job in jobs}
    for job in jobs:
        assert (runs[job.id], states[job.id]) in {((1, 1), ("complete", 0)), ((0, 0), ("pending", 0))}, (runs, states)
    if before_loop:
        assert set(states.values()) == {("pending", 0)}
    assert queue.list_workers() == []


# (pool, signal, moment, whether the stop comes before the loop). The
# command's status is 0 after SIGTERM and 130 after Ctrl-C.
_SIGNALLED = [
    ("threads", "SIGTERM", "starting on", True),
    ("prefork", "SIGTERM", "starting on", True),
    ("threads", "SIGINT", "starting on", True),
    ("prefork", "SIGTERM", "child import", True),
    ("prefork", "SIGINT", "child import", True),
    ("threads", "SIGTERM", "started:", False),
    ("prefork", "SIGTERM", "started:", False),
    # The test's own signal, sent as soon as the first line is out.
    ("threads", "SIGTERM", "first line", False),
    ("prefork", "SIGTERM", "first line", False),
]


@pytest.mark.parametrize(("pool", "signame", "moment", "before_loop"), _SIGNALLED,
                         ids=[f"{pool}-{signame}-{moment}" for pool, signame, moment, _ in _SIGNALLED])
def test_a_stop_signal_while_the_worker_command_starts_stops_it(app, pool, signame, moment, before_loop):
    directory, ledger, env, processes = app
    queue = drovek.Queue(**json.loads(env["APP_STORE"]))
    jobs = queue.task(name="sleeps")(lambda seconds: None).map([(0.5,)] * JOBS)
    if moment != "first line":
        env = env | {"APP_SIGNAL_AT": moment, "APP_SIGNAL": signame}
    log_path = directory / "worker.log"
    with open(log_path, "w") as log:
        worker = subprocess.Popen([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", pool,
                                   "--threads", "2", "--drain-timeout", "15"], cwd=directory, env=env,
                                  stdout=subprocess.DEVNULL, stderr=log, preexec_fn=sigint_at_default)
    processes.append(worker)
    if moment == "first line":
        wait_until(lambda: " starting on " in log_path.read_text(), "the worker's first line")
        worker.send_signal(getattr(signal, signame))

    status = worker.wait(timeout=DEADLINE_SECONDS)
    log = log_path.read_text()
    assert status == (130 if signame == "SIGINT" else 0), log
    assert_settled(queue, ledger, jobs, before_loop)
    # A Ctrl-C during the Python set-up stops it before the native start.
    if before_loop and (signame, moment) != ("SIGINT", "starting on"):
        assert " stopped as it started: it claimed no job" in log, log
    # The prefork child still importing is gone with the others.
    wait_until(lambda: not processes_in(directory), "every process of the worker to end")


# The moments at which a thread asks a worker run on another thread to
# stop: the worker's first record, while a prefork child imports the
# application, and the record that says it has started.
_REQUESTED = [
    ("threads", "starting on", True),
    ("prefork", "starting on", True),
    ("prefork", "child import", True),
    ("threads", "started:", False),
]


@pytest.mark.parametrize(("pool", "moment", "before_loop"), _REQUESTED,
                         ids=[f"{pool}-{moment}" for pool, moment, _ in _REQUESTED])
def test_a_shutdown_requested_while_run_worker_starts_stops_it(app, store, tmp_path, monkeypatch, caplog, pool, moment,
                                                              before_loop):
    directory, ledger, env, _ = app
    name = f"startapp_{uuid.uuid4().hex[:8]}"
    (directory / f"{name}.py").write_text((directory / "app.py").read_text())
    for variable, value in (env | {"APP_STORE": store.to_json(), "APP_REQUEST_AT": moment}).items():
        monkeypatch.setenv(variable, value)
    # The children start in the worker's directory, which must hold no
    # source tree of drovek, as "python -m" imports from there.
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(directory))
    caplog.set_level(logging.INFO, logger="drovek.worker")
    module = importlib.import_module(name)
    try:
        jobs = module.sleeps.map([(0.5,)] * JOBS)
        options = {"pool": pool, "app_path": f"{name}:queue"} if pool == "prefork" else {}
        ended = threading.Event()

        def serve():
            try:
                module.queue.run_worker(drain_timeout_secs=15, **options)
            finally:
                ended.set()

        threading.Thread(target=serve, daemon=True).start()
        if moment == "child import":
            importing = directory / "importing"
            wait_until(lambda: importing.exists() and importing.read_text(), "a prefork child to import")
            child = int(importing.read_text())
            module.queue.request_shutdown()
        assert ended.wait(DEADLINE_SECONDS), "run_worker did not return after the shutdown request"
        assert_settled(module.queue, ledger, jobs, before_loop)
        if moment == "child import":
            assert not alive(child)

        # The request that stopped it is forgotten by the next worker.
        with running_worker(module.queue):
            for job in jobs:
                wait_for_status(module.queue, job.id, "complete")
        assert [body_runs(ledger, job.id) for job in jobs] == [(1, 1)] * JOBS
    finally:
        if module.stop_at is not None:
            logging.getLogger("drovek.worker").removeHandler(module.stop_at)
