"""The worker command line, run as a process: its refusals, the lines it
logs, and how a stop ends on each pool. A ledger of the test's own counts
every start and end of a task body."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

import cloudpickle
import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, body_runs, child_env, new_ledger, new_queue,
                                 processes_in, reaped, rows, sigint_at_default, wait_for_status, wait_until)

# The application. Its queue is on the store of APP_STORE; "work" notes each
# start and end of its body in the ledger of APP_LEDGER, and sleeps for its
# argument only while the file "slow" exists in the working directory.
_APP = """
import json, logging, os, sqlite3, time
import drovek

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=int(os.environ.get("APP_WORKERS", "2")),
                     scheduler_poll_interval_ms=10)

# With APP_BROKEN_CHILD set, only the process that imports it first (the
# command's) gets past here: its prefork children cannot start.
if os.environ.get("APP_BROKEN_CHILD") and os.environ.setdefault("APP_PARENT", str(os.getpid())) != str(os.getpid()):
    raise ImportError("cannot reach the config service")

""" + NOTE_IN_LEDGER + """
@queue.task(name="shout")
def shout(text):
    return text.upper()

@queue.task(name="flaky", retry_delays=[1])
def flaky(n):
    if drovek.current_job().retry_count == 0:
        raise RuntimeError("first try fails")
    return n

@queue.task(name="doomed", max_retries=0)
def doomed():
    raise ValueError("never works")

@queue.task(name="work")
def work(seconds):
    note("start")
    if os.path.exists("slow"):
        time.sleep(seconds)
    note("end")

@queue.task(name="talk")
def talk(text):
    log = logging.getLogger("app.talk")
    log.debug("%s, quietly", text)
    log.info("%s, as it goes", text)
    log.warning("%s, loudly", text)
"""

# A record of the command's log: its time, level and logger, then the
# message, whose traceback may follow on lines of its own.
_RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR) (\S+): (.*)")


class App:
    def __init__(self, tmp_path, where, processes):
        self.dir = tmp_path
        self.processes = processes
        (tmp_path / "app.py").write_text(_APP)
        self.ledger = str(tmp_path / "ledger.db")
        new_ledger(self.ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
        self.queue = new_queue(where)
        self.options = {"db_path": where} if isinstance(where, str) else where.options
        # The enqueueing side's tasks, with the app's enqueue defaults.
        self.flaky = self.queue.task(name="flaky")(lambda n: n)
        self.doomed = self.queue.task(name="doomed", max_retries=0)(lambda: None)
        self.work = self.queue.task(name="work")(lambda seconds: None)
        self.log = tmp_path / "worker.log"

    def start(self, *arguments, env=None, cwd=None):
        """The command on the app's queue, run in the app's directory unless
        `cwd` says another (the app is found there too); its standard error
        goes to the log file. Ctrl-C reaches it even when the tests run with
        SIGINT ignored."""
        env = self.env() | (env or {})
        with open(self.log, "w") as log:
            self.processes.append(subprocess.Popen(
                [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", *arguments], cwd=str(cwd or self.dir),
                env=env,
                stdout=subprocess.DEVNULL, stderr=log, text=True, preexec_fn=sigint_at_default))
        return self.processes[-1]

    def env(self):
        """The environment of a process of the app."""
        env = child_env() | {"APP_STORE": json.dumps(self.options), "APP_LEDGER": self.ledger}
        env["PYTHONPATH"] += os.pathsep + str(self.dir)
        return env

    def records(self):
        """(level, message) of each record logged so far; a traceback stays in its record's message."""
        return [(level, message) for level, _, message in self.logged()]

    def logged(self):
        """(level, logger, message) of each record logged so far."""
        found = []
        for line in self.log.read_text().splitlines():
            if record := _RECORD.fullmatch(line):
                found.append([record[1], record[2], record[3]])
            elif found:
                found[-1][2] += "\n" + line
        return [tuple(record) for record in found]

    def messages(self):
        return [message for _, message in self.records()]

    def slow(self, on):
        flag = self.dir / "slow"
        if on:
            flag.touch()
        else:
            flag.unlink()


@pytest.fixture
def app_on(tmp_path):
    """``app_on(store or SQLite path)``: the app in the test's directory. The
    worker processes it started are killed after the test if they still run."""
    processes = []
    with reaped(processes):
        yield lambda where: App(tmp_path, where, processes)


def stopped(worker):
    worker.send_signal(signal.SIGTERM)
    return worker.wait(DEADLINE_SECONDS)


def test_worker_command_runs_jobs_until_sigterm(app_on, sqlite_path):
    app = app_on(sqlite_path)
    job = app.queue.enqueue("shout", cloudpickle.dumps((("hi",), {})))
    worker = app.start("--drain-timeout", "5")
    try:
        wait_for_status(app.queue, job.id, "complete")
        wait_until(lambda: rows(sqlite_path, "SELECT 1 FROM workers"), "the worker row")
    finally:
        assert stopped(worker) == 0, app.log.read_text()
    assert app.queue.result(job.id) == "HI"
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []


# A script run as __main__, beside the app, that declares a task of its own.
_SCRIPT = """
import app

@app.queue.task(max_retries=0)
def local_task():
    return 1

print(local_task.delay().id)
"""


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_a_job_of_a_task_the_worker_does_not_know_says_how_to_make_it_known(app_on, tmp_path, sqlite_path, pool):
    app = app_on(sqlite_path)
    (tmp_path / "script.py").write_text(_SCRIPT)
    enqueued = subprocess.run([sys.executable, "script.py"], cwd=str(tmp_path), env=app.env(), capture_output=True,
                              text=True, timeout=DEADLINE_SECONDS)
    assert enqueued.returncode == 0, enqueued.stderr
    job_id = enqueued.stdout.strip()
    worker = app.start("--pool", pool)
    try:
        dead = wait_for_status(app.queue, job_id, "dead")
    finally:
        assert stopped(worker) == 0, app.log.read_text()
    refusal = ("KeyError: \"task '__main__.local_task' not registered: a worker knows only the tasks declared in the "
               "modules that its MODULE:QUEUE imports, and this one was declared in a script run as __main__, whose "
               "function no module of the worker declares; declare the task in a module that both the script and "
               "the worker import\"")
    assert dead.error.splitlines()[-1] == refusal
    [(level, logged)] = [record for record in app.records() if record[0] != "INFO"]
    assert level == "ERROR" and logged.endswith(refusal)


_USAGE_ERROR = "python -m drovek worker: error: "


@pytest.mark.parametrize("arguments, error", [
    (["app:shout"], "MODULE:QUEUE must name a drovek.Queue; app:shout is a Task"),
    (["nosuch:queue"], "no module named 'nosuch'"),
    (["app:nothing"], "module 'app' has no attribute 'nothing'"),
    (["app"], "expected MODULE:QUEUE, got 'app'"),
    (["app:queue", "--queues", "a,,b"], "queue name must not be empty"),
    (["app:queue", "--drain-timeout", "-1"], "argument --drain-timeout: must not be negative, got -1"),
    (["app:queue", "--async-concurrency", "0"], "argument --async-concurrency: must be at least 1, got 0"),
    (["app:queue", "--threads", "0"], "argument --threads: must be at least 1, got 0"),
])
def test_worker_command_refuses_what_it_cannot_run_before_registering(app_on, tmp_path, sqlite_path, arguments, error):
    app_on(sqlite_path)
    env = child_env() | {"APP_STORE": json.dumps({"db_path": sqlite_path}), "APP_LEDGER": str(tmp_path / "ledger.db")}
    finished = subprocess.run([sys.executable, "-P", "-m", "drovek", "worker", *arguments], cwd=str(tmp_path), env=env,
                              capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    assert finished.returncode == 2, finished.stderr
    assert finished.stderr.splitlines()[-1] == _USAGE_ERROR + error
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []


# A worker that cannot start says why in one line, after the line that
# names its store, and exits 1; the traceback is only for --log-level DEBUG.
# Nothing is claimed, nothing runs.
@pytest.mark.parametrize("cause, level", [
    ("broken children", "INFO"),
    ("broken children", "DEBUG"),
    ("held worker id", "INFO"),
])
def test_a_worker_that_cannot_start_says_why_in_one_line_and_exits_1(app_on, sqlite_path, cause, level):
    app = app_on(sqlite_path)
    job = app.work.delay(0)
    holder = None
    if cause == "held worker id":
        holder = app.start("--worker-id", "w-held", "--queues", "elsewhere")
        wait_until(lambda: rows(sqlite_path, "SELECT worker_id FROM workers") == [("w-held",)], "the first worker")
        first_log = app.log.read_text()
        app.log = app.dir / "second.log"
        refused = app.start("--worker-id", "w-held", "--log-level", level)
        expected = ("python -m drovek worker: worker id 'w-held' is in use by a live process (host "
                    f"{os.uname().nodename}, pid {holder.pid}); stop that worker or start this one under another "
                    "worker_id")
    else:
        refused = app.start("--pool", "prefork", "--worker-id", "w-held", "--log-level", level,
                            env={"APP_BROKEN_CHILD": "1"})
        expected = ("python -m drovek worker: no prefork child started: child could not load the application: "
                    "ImportError: cannot reach the config service")
    assert refused.wait(DEADLINE_SECONDS) == 1
    lines = app.log.read_text().splitlines()
    if level == "INFO":
        assert _RECORD.fullmatch(lines[0]).group(1, 3) == ("INFO", f"[drovek] worker w-held starting on SQLite file "
                                                                    f"{sqlite_path}")
        assert lines[1:] == [expected + " (--log-level DEBUG shows the traceback)"]
    else:
        assert lines[-1] == expected
        text = "\n".join(lines)
        # The child's traceback, then the command's own.
        assert 'raise ImportError("cannot reach the config service")' in text
        assert "Traceback" in text and "RuntimeError: no prefork child started" in text
    assert app.queue.get_job(job.id).status == "pending"
    assert body_runs(app.ledger, job.id) == (0, 0)
    if holder is not None:
        assert holder.poll() is None, first_log
        assert rows(sqlite_path, "SELECT worker_id FROM workers") == [("w-held",)]
        assert stopped(holder) == 0
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []


# Options that name no store drovek can open, or a SQLite file whose folder
# cannot be made, found as the application imports: one line and status 1,
# as for a store that cannot be reached, and nothing made in the working
# directory.
@pytest.mark.parametrize("options, refusal", [
    ({"db_url": "rediss://127.0.0.1:6380/0"},
     "db_url scheme 'rediss' is Redis over TLS, which drovek does not support: give a redis:// URL, or a "
     "redis+unix:// one for a local socket"),
    ({"backend": "postgres", "db_url": "redis://127.0.0.1:6380/0"},
     "backend 'postgres' disagrees with db_url, whose scheme 'redis' names 'redis'"),
    ({"db_path": "redis://127.0.0.1:6380/0"},
     "db_path is a redis:// URL, not a SQLite file path: pass a server's URL as db_url="),
    ({"db_path": "postgresql://postgres:s3cret@127.0.0.1:5433/test"},
     "db_path is a postgresql:// URL, not a SQLite file path: pass a server's URL as db_url="),
    ({"db_path": "/proc/nope/jobs.db"},
     "could not open SQLite file /proc/nope/jobs.db: cannot make its folder /proc/nope: No such file or directory"),
])
def test_options_that_name_no_store_it_can_open_stop_the_command_in_one_line(tmp_path, options, refusal):
    (tmp_path / "app.py").write_text(_APP)
    env = child_env() | {"APP_STORE": json.dumps(options), "APP_LEDGER": str(tmp_path / "ledger.db")}
    finished = subprocess.run([sys.executable, "-P", "-m", "drovek", "worker", "app:queue"], cwd=str(tmp_path),
                              env=env, capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    assert finished.returncode == 1, finished.stderr
    assert finished.stderr.splitlines() == [
        f"python -m drovek worker: {refusal} (--log-level DEBUG shows the traceback)"]
    assert set(os.listdir(tmp_path)) <= {"app.py", "__pycache__"}


def free_port():
    """A local TCP port where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def with_password(url, password):
    """`url` with `password` in it, and the same URL as a worker should show it:
    with its user (Redis's default one when it names none) but no password."""
    parts = urllib.parse.urlsplit(url)
    address = f"{parts.username or 'default'}@{parts.hostname}:{parts.port}"
    shown = urllib.parse.urlunsplit(parts._replace(netloc=address))
    return shown.replace("@", f":{password}@", 1), shown


# An application whose store cannot be opened (a server that does not
# answer) stops the command in one line that names the store without its
# password, not with the application's traceback, which only --log-level
# DEBUG shows.
@pytest.mark.parametrize("server, level", [
    ("redis", "INFO"),
    ("postgres", "INFO"),
    ("postgres", "DEBUG"),
])
def test_a_store_that_cannot_be_opened_is_named_in_one_line_without_its_password(tmp_path, server, level):
    port = free_port()
    if server == "redis":
        url, shown = with_password(f"redis://127.0.0.1:{port}/3", "s3cret")
        store = f"Redis {shown}"
    else:
        url, shown = with_password(f"postgresql://postgres@127.0.0.1:{port}/test", "s3cret")
        store = f"PostgreSQL {shown}, schema drovek"
    (tmp_path / "app.py").write_text(_APP)
    env = child_env() | {"APP_STORE": json.dumps({"db_url": url}), "APP_LEDGER": str(tmp_path / "ledger.db")}
    finished = subprocess.run([sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--log-level", level],
                              cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    assert finished.returncode == 1, finished.stderr
    assert "s3cret" not in finished.stderr
    lines = finished.stderr.splitlines()
    said = lines[-1]
    # The refusal itself, as the connection met it: neither the pool's wait
    # for a connection nor a mistake in the configuration.
    refused = "Redis connection error: Connection refused" if server == "redis" else (
        f'storage error: error connecting to PostgreSQL: connection to server at "127.0.0.1", port {port} failed: '
        "Connection refused")
    assert said.startswith(f"python -m drovek worker: could not open {store}: {refused}"), said
    if level == "INFO":
        assert len(lines) == 1 and said.endswith(" (--log-level DEBUG shows the traceback)")
    else:
        assert "(--log-level DEBUG" not in said
        # The traceback through the application's line that opened the store.
        assert "Traceback" in finished.stderr and "queue = drovek.Queue(" in finished.stderr


# --threads N is how many jobs the worker runs at once, threads or children,
# whatever the queue's workers setting (8 here): two bodies run together, a
# third never.
@pytest.mark.parametrize("pool, pool_text", [
    ("threads", "threads (2 threads, 100 coroutines)"),
    ("prefork", "prefork (2 children)"),
])
def test_threads_is_how_many_jobs_the_worker_runs_at_once(app_on, sqlite_path, pool, pool_text):
    app = app_on(sqlite_path)
    app.slow(True)
    jobs = [job.id for job in app.work.map([(0.5,)] * 6)]
    worker = app.start("--pool", pool, "--threads", "2", "--worker-id", "w-two", env={"APP_WORKERS": "8"})
    try:
        for job_id in jobs:
            wait_for_status(app.queue, job_id, "complete")
        registered = rows(sqlite_path, "SELECT threads FROM workers")
    finally:
        assert stopped(worker) == 0, app.log.read_text()
    assert registered == [(2,)]
    assert [body_runs(app.ledger, job_id) for job_id in jobs] == [(1, 1)] * 6
    running = most = 0
    for (event,) in rows(app.ledger, "SELECT event FROM runs ORDER BY rowid"):
        running += 1 if event == "start" else -1
        most = max(most, running)
    assert most == 2
    assert f"[drovek] worker w-two started: pool {pool_text}, queues default, tasks shout, flaky, doomed, work, talk" \
        in app.messages()


# "running" counts the jobs a worker holds, not only those whose body runs:
# with --threads 2 a threads pool holds 3N+1, two running, one waiting for a
# thread and four in the hand-off, as the README and the docstrings of stats
# and list_jobs say; a prefork pool holds none beyond its children. A stop
# puts them all back.
@pytest.mark.parametrize("pool, held", [("threads", 7), ("prefork", 2)])
def test_running_counts_the_jobs_a_worker_holds_ahead_of_its_threads(app_on, sqlite_path, pool, held):
    app = app_on(sqlite_path)
    app.slow(True)
    jobs = [job.id for job in app.work.map([(60,)] * 10)]

    def seen():
        listed = app.queue.list_jobs(status="running")
        started = sum(body_runs(app.ledger, job_id)[0] for job_id in jobs)
        return app.queue.stats()["running"], len(listed), all(job.started_at for job in listed), started

    worker = app.start("--pool", pool, "--threads", "2", "--drain-timeout", "0")
    try:
        wait_until(lambda: seen() == (held, held, True, 2), f"{held} jobs held, 2 bodies running")
        # And no more, for a while.
        end = time.monotonic() + 1
        while time.monotonic() < end:
            assert seen() == (held, held, True, 2)
            time.sleep(0.05)
    finally:
        assert stopped(worker) == 0, app.log.read_text()
    assert app.queue.stats()["pending"] == 10
    assert [body_runs(app.ledger, job_id)[1] for job_id in jobs] == [0] * 10


# The first line a worker logs names the store it opened: the SQLite file's
# absolute path (here a file of the directory it was started in, not the
# application's), or the server's URL without its password, with the
# PostgreSQL schema or the Redis database.
@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_the_first_line_a_worker_logs_names_its_store(app_on, tmp_path, store):
    app = app_on(store)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if store.backend == "sqlite":
        app.options = {"db_path": "app.db"}
        expected = f"SQLite file {elsewhere / 'app.db'}"
    else:
        url, shown = with_password(store.options["db_url"], "s3cret")
        app.options = dict(store.options, db_url=url)
        expected = f"PostgreSQL {shown}, schema {store.options['schema']}" if store.backend == "postgres" \
            else f"Redis {shown}"
    worker = app.start("--worker-id", "w-store", cwd=elsewhere)
    try:
        wait_until(lambda: any(" started: " in message for message in app.messages()), "the start line")
    finally:
        assert stopped(worker) == 0, app.log.read_text()
    assert app.records()[0] == ("INFO", f"[drovek] worker w-store starting on {expected}")
    assert "s3cret" not in app.log.read_text()
    assert os.path.exists(elsewhere / "app.db") == (store.backend == "sqlite")


@pytest.mark.parametrize("pool, level, size, pool_text", [
    ("threads", "INFO", 3, "threads (3 threads, 7 coroutines)"),
    ("threads", "INFO", 1, "threads (1 thread, 1 coroutine)"),
    ("prefork", "INFO", 3, "prefork (3 children)"),
    ("prefork", "WARNING", 3, None),
])
def test_worker_command_says_what_it_runs_how_each_failure_ends_and_when_it_stops(app_on, tmp_path, sqlite_path, pool,
                                                                                  level, size, pool_text):
    app = app_on(sqlite_path)
    flaky, doomed = app.flaky.delay(5), app.doomed.delay()
    worker = app.start("--pool", pool, "--log-level", level, "--queues", "default,other", "--worker-id", "w-cli",
                       "--tags", "blue", "--threads", str(size), "--async-concurrency", "7" if size > 1 else "1",
                       "--drain-timeout", "5")
    try:
        wait_for_status(app.queue, flaky.id, "complete")
        wait_for_status(app.queue, doomed.id, "dead")
        registered = rows(sqlite_path, "SELECT worker_id, queues, tags, threads, pool_type FROM workers")
    finally:
        assert stopped(worker) == 0, app.log.read_text()

    # What the pool runs: --threads, in place of the queue's 2.
    assert registered == [("w-cli", "default,other", "blue", size, pool)]
    assert processes_in(tmp_path) == []
    records = app.records()
    # Nothing but the two failures is worth a warning; a stop is not.
    (dead, dead_text), (retried, retried_text) = sorted(record for record in records if record[0] != "INFO")
    assert (dead, retried) == ("ERROR", "WARNING")
    assert retried_text.startswith(f"task flaky[{flaky.id}] failed (attempt 1 of 4); retrying in 1.0 s: Traceback")
    assert retried_text.endswith("RuntimeError: first try fails")
    assert dead_text.startswith(
        f"task doomed[{doomed.id}] failed (attempt 1 of 1); no retries left, moved to the dead letters: Traceback")
    assert dead_text.endswith("ValueError: never works")
    info = [message for kind, message in records if kind == "INFO"]
    if level == "WARNING":
        assert info == []
        return
    assert (f"[drovek] worker w-cli started: pool {pool_text}, queues default, other, tasks shout, flaky, doomed, "
            "work, talk") in info
    assert "[drovek] stopping: waiting up to 5 s for 0 running jobs" in info
    # The flaky job's two runs and the doomed one's, none left at the stop.
    assert info[-1] == "[drovek] worker w-cli stopped: 3 task runs ended, none during the stop"


# Whichever pool runs it, a job says when it is received and when it has
# succeeded, and its task's records come out with their time, level and
# logger, at the level the command was given.
@pytest.mark.parametrize("pool", ["threads", "prefork"])
@pytest.mark.parametrize("options, shown", [
    ([], ["INFO", "WARNING"]),
    (["--log-level", "WARNING"], ["WARNING"]),
    (["--log-level", "DEBUG"], ["DEBUG", "INFO", "WARNING"]),
])
def test_a_job_and_its_task_log_alike_on_both_pools_at_the_commands_level(app_on, sqlite_path, pool, options, shown):
    app = app_on(sqlite_path)
    job = app.queue.enqueue("talk", cloudpickle.dumps((("hi",), {})))
    worker = app.start("--pool", pool, "--threads", "1", *options)
    try:
        wait_for_status(app.queue, job.id, "complete")
    finally:
        assert stopped(worker) == 0, app.log.read_text()

    own = f"[drovek] Task talk[{job.id}] "
    lines = [(level, logger, re.sub(r"succeeded in \d+\.\d{3}s$", "succeeded in <s>", message))
             for level, logger, message in app.logged() if logger == "app.talk" or message.startswith(own)]
    said = {"DEBUG": "hi, quietly", "INFO": "hi, as it goes", "WARNING": "hi, loudly"}
    expected = [(level, "app.talk", said[level]) for level in shown]
    if "INFO" in shown:
        received = ("INFO", "drovek.worker.task", own + "received")
        succeeded = ("INFO", "drovek.worker.task", own + "succeeded in <s>")
        # A child writes its records itself, while the worker's own lines
        # reach the log from a thread of their own: the line of a job handed
        # to a child may come after the task's first records, never after
        # its outcome.
        assert lines.count(received) == 1 and succeeded in lines, lines
        assert lines.index(received) < lines.index(succeeded), lines
        lines.remove(received)
        expected.append(succeeded)
    assert lines == expected, app.log.read_text()


@pytest.mark.parametrize("pool, count, waiting_for", [
    ("threads", 2, "2 running jobs"),
    ("prefork", 2, "2 running jobs"),
    ("threads", 1, "1 running job"),
])
def test_a_stop_stores_the_jobs_that_end_within_its_drain_window_and_exits(app_on, tmp_path, sqlite_path, pool, count,
                                                                           waiting_for):
    app = app_on(sqlite_path)
    app.slow(True)
    jobs = [app.work.delay(1.5).id for _ in range(count)]
    worker = app.start("--pool", pool, "--drain-timeout", "20")
    wait_until(lambda: all(body_runs(app.ledger, job_id) == (1, 0) for job_id in jobs), "the jobs to start")

    assert stopped(worker) == 0, app.log.read_text()
    assert [app.queue.get_job(job_id).status for job_id in jobs] == ["complete"] * count
    assert [body_runs(app.ledger, job_id) for job_id in jobs] == [(1, 1)] * count
    messages = app.messages()
    assert f"[drovek] stopping: waiting up to 20 s for {waiting_for}" in messages
    assert re.fullmatch(rf"\[drovek\] worker \S+ stopped: {count} task runs? ended, {count} during the stop",
                        messages[-1]), messages
    assert not any("returned to the queue" in message for message in messages)
    assert processes_in(tmp_path) == []


def finish_the_rest(app, jobs):
    """Runs a worker until every job is complete."""
    app.slow(False)
    worker = app.start()
    try:
        for job_id in jobs:
            wait_for_status(app.queue, job_id, "complete")
    finally:
        assert stopped(worker) == 0, app.log.read_text()


# A stop starts nothing new: the jobs that were waiting are back in the
# queue at once, unstarted. The two that run get the drain window; then they
# go back to the queue and the command exits, or at once at a Ctrl-C during
# the stop. The next worker runs every job, each body to its end once.
@pytest.mark.parametrize("store, pool, cut", [
    ("sqlite", "threads", "window"),
    ("sqlite", "prefork", "window"),
    ("postgres", "threads", "window"),
    ("redis", "threads", "window"),
    ("sqlite", "threads", "ctrl-c"),
    ("sqlite", "prefork", "two ctrl-c"),
], indirect=["store"])
def test_a_stop_returns_the_jobs_still_running_when_its_drain_window_passes_or_at_a_ctrl_c(app_on, tmp_path, store,
                                                                                             pool, cut):
    app = app_on(store)
    app.slow(True)
    running = [app.work.delay(30).id for _ in range(2)]
    waiting = [job.id for job in app.work.map([(0,)] * 3)]
    drain = 2 if cut == "window" else 60
    worker = app.start("--pool", pool, "--drain-timeout", str(drain))

    def claims():
        # No queue method reads execution claims.
        return len(store.execution_claims())

    wait_until(lambda: all(body_runs(app.ledger, job_id) == (1, 0) for job_id in running), "both long jobs to start")
    worker.send_signal(signal.SIGINT if cut == "two ctrl-c" else signal.SIGTERM)
    signalled = time.monotonic()
    wait_until(lambda: all(app.queue.get_job(job_id).status == "pending" for job_id in waiting) and claims() == 2,
               "the waiting jobs to go back")
    assert worker.poll() is None
    if cut != "window":
        wait_until(lambda: any(message.startswith("[drovek] stopping:") for message in app.messages()), "the stop")
        worker.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        drain = 0
    status = worker.wait(DEADLINE_SECONDS)
    # At the end of the window (or at once on Ctrl-C), long before the 30 s
    # jobs would end; a loaded machine may take seconds to wind down.
    assert time.monotonic() - signalled < drain + 10
    assert status == (0 if cut == "window" else 130), app.log.read_text()
    # The jobs it returned are running nowhere.
    assert processes_in(tmp_path) == []

    messages = app.messages()
    # The first Ctrl-C says what a second one does.
    again = (" (Ctrl-C again stops at once: the running jobs go back to the queue and the process exits)"
             if cut == "two ctrl-c" else "")
    assert f"[drovek] stopping: waiting up to {2 if cut == 'window' else 60} s for 2 running jobs{again}" in messages
    assert messages[-1] == (
        "[drovek] drain window of 2 s passed: 2 running jobs returned to the queue; exiting now" if cut == "window"
        else "[drovek] interrupted while stopping: 2 running jobs returned to the queue; exiting now")
    assert [(job.status, job.retry_count) for job in map(app.queue.get_job, running + waiting)] == [("pending", 0)] * 5
    assert claims() == 0
    assert app.queue.list_workers() == []
    assert [body_runs(app.ledger, job_id) for job_id in running + waiting] == [(1, 0)] * 2 + [(0, 0)] * 3

    finish_the_rest(app, running + waiting)
    assert [body_runs(app.ledger, job_id) for job_id in running + waiting] == [(2, 1)] * 2 + [(1, 1)] * 3
