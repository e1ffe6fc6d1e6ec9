"""The prefork pool: jobs run in child interpreters that the worker starts,
watches, restarts and stops. Every test runs real children and counts the
runs of each task body in files the children append to."""

import importlib
import json
import logging
import os
import re
import sys
import time
import uuid

import pytest

from drovek import EventType
from test_worker_support import (DEADLINE_SECONDS, child_env, children_of, new_queue, rows, run_bounded,
                                 running_worker, wait_for_status, wait_until)

# The application the children import. It rebuilds the test's queue from
# the environment; every run of a task body adds a line "<pid>" to a file
# named after the task. No child starts while the file PREFORK_TEST_BROKEN
# exists; when PREFORK_TEST_FAIL_FIRST names a file, the one child that
# makes it fails to start.
_APP = """
import asyncio, json, os, signal, sys, time

import drovek

if os.path.exists(os.environ["PREFORK_TEST_BROKEN"]):
    raise RuntimeError("this child is broken")
if os.environ.get("PREFORK_TEST_FAIL_FIRST"):
    try:
        os.close(os.open(os.environ["PREFORK_TEST_FAIL_FIRST"], os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        pass
    else:
        raise RuntimeError("the first child fails")

queue = drovek.Queue(**json.loads(os.environ["PREFORK_TEST_STORE"]), workers=int(os.environ["PREFORK_TEST_WORKERS"]),
                     scheduler_poll_interval_ms=10)


def note(name):
    with open(os.path.join(os.environ["PREFORK_TEST_RUNS"], name), "a") as runs:
        runs.write(f"{os.getpid()}\\n")
    return len(open(os.path.join(os.environ["PREFORK_TEST_RUNS"], name)).read().split())


@queue.task(name="spin")
def spin(n, company=False):
    # With company, the first run waits (30 s at most) until a second child
    # has run spin too: on a loaded machine the other children can start so
    # late that the first one ready would take every short job.
    if note("spin") == 1 and company:
        end = time.monotonic() + 30
        while len(set(open(os.path.join(os.environ["PREFORK_TEST_RUNS"], "spin")).read().split())) < 2 \
                and time.monotonic() < end:
            time.sleep(0.01)
    return sum(i * i for i in range(n))


@queue.task(name="doubled")
async def doubled(n):
    note("doubled")
    await asyncio.sleep(0)
    return 2 * n


@queue.task(name="chatty")
def chatty(text):
    note("chatty")
    print(text)
    sys.stdout.flush()
    os.write(1, b"written on descriptor 1\\n")
    return text.upper()


@queue.task(name="bare")
def bare():
    note("bare")
    return "no arguments"


@queue.task(name="garbled", max_retries=0)
def garbled():
    note("garbled")
    raise RuntimeError("bad \\udcff text")


@queue.task(name="garbled_async", max_retries=0)
async def garbled_async():
    note("garbled_async")
    raise RuntimeError("bad \\udcff text")


@queue.task(name="sleepy", timeout=1, max_retries=0)
def sleepy():
    note("sleepy")
    time.sleep(60)


@queue.task(name="lingering")
def lingering():
    note("lingering")
    time.sleep(60)


@queue.task(name="doomed", max_retries=2, retry_delays=[0, 0])
def doomed():
    if note("doomed") == 1:
        os.kill(os.getpid(), signal.SIGKILL)
    return os.getpid()


@queue.task(name="breaker", max_retries=0)
def breaker():
    note("breaker")
    open(os.environ["PREFORK_TEST_BROKEN"], "w").close()
    os._exit(3)
"""

# An application whose import never ends; it says who it is first.
_HANGING_APP = """
import os, time

with open(os.environ["PREFORK_TEST_HANG_PID"], "w") as noted:
    noted.write(str(os.getpid()))
time.sleep(3600)
"""


@pytest.fixture
def app(tmp_path, monkeypatch):
    """Makes the application for a store and a number of children; returns
    (its module in this process, its app_path, the runs directory)."""

    def make(where, workers):
        name = f"prefork_app_{uuid.uuid4().hex[:8]}"
        (tmp_path / f"{name}.py").write_text(_APP)
        runs = tmp_path / "runs"
        runs.mkdir(exist_ok=True)
        options = where.to_json() if hasattr(where, "to_json") else json.dumps({"db_path": where})
        monkeypatch.setenv("PREFORK_TEST_STORE", options)
        monkeypatch.setenv("PREFORK_TEST_WORKERS", str(workers))
        monkeypatch.setenv("PREFORK_TEST_RUNS", str(runs))
        monkeypatch.setenv("PREFORK_TEST_BROKEN", str(tmp_path / "broken"))
        # Children start in the worker's directory and import the app from
        # there, as "python -m" does.
        monkeypatch.chdir(tmp_path)
        monkeypatch.syspath_prepend(str(tmp_path))
        module = importlib.import_module(name)
        return module, f"{name}:queue", runs

    yield make


def runs_of(runs, task):
    path = runs / task
    return path.read_text().split() if path.exists() else []


_EARLIER_CHILDREN = set()


@pytest.fixture(autouse=True)
def _note_earlier_children():
    """Children that earlier tests left for the whole session (the resource
    tracker of multiprocessing, say) are not the pool's."""
    _EARLIER_CHILDREN.clear()
    _EARLIER_CHILDREN.update(child_processes())


def child_processes():
    """The processes whose parent is this one, zombies included, but for
    those that were there before the test began."""
    return [pid for pid in children_of(os.getpid()) if pid not in _EARLIER_CHILDREN]


def assert_gone(pid):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_cpu_bound_jobs_all_complete_in_several_children_which_all_end_with_the_worker(store, app):
    module, app_path, runs = app(store, workers=4)
    jobs = module.spin.map([(20_000 + n, True) for n in range(40)])
    coroutine_job = module.doubled.delay(21)

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        for job in [*jobs, coroutine_job]:
            wait_for_status(module.queue, job.id, "complete")

    assert [module.queue.result(job.id) for job in jobs] == [sum(i * i for i in range(20_000 + n)) for n in range(40)]
    ran_in = runs_of(runs, "spin")
    assert len(ran_in) == 40
    assert str(os.getpid()) not in ran_in and len(set(ran_in)) >= 2
    assert module.queue.result(coroutine_job.id) == 42 and len(runs_of(runs, "doubled")) == 1
    assert child_processes() == []


# A failure whose text has no UTF-8 form (a lone surrogate, as a bytes
# value decoded with surrogateescape leaves) keeps its message, the
# character escaped, whichever pool ran the task and whichever store keeps
# it. The application's queue serves the pools of this process too.
@pytest.mark.parametrize("pool, task", [("threads", "garbled"), ("asyncio", "garbled_async"), ("prefork", "garbled")])
def test_an_error_text_with_a_lone_surrogate_is_stored_with_the_character_escaped(store, app, pool, task):
    module, app_path, runs = app(store, workers=1)
    job = getattr(module, task).delay()
    with running_worker(module.queue, **({"pool": "prefork", "app_path": app_path} if pool == "prefork" else {})):
        dead = wait_for_status(module.queue, job.id, "dead")
    [attempt] = module.queue.get_job_errors(job.id)
    for text in (dead.error, attempt["error"]):
        assert text.startswith("Traceback") and text.endswith("RuntimeError: bad \\udcff text"), text
    assert len(runs_of(runs, task)) == 1


def test_a_task_that_prints_does_not_disturb_the_frames(sqlite_path, app, capfd):
    module, app_path, runs = app(sqlite_path, workers=1)
    first = module.chatty.delay("first words")
    second = module.chatty.delay("second words")

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        for job in (first, second):
            wait_for_status(module.queue, job.id, "complete")

    assert (module.queue.result(first.id), module.queue.result(second.id)) == ("FIRST WORDS", "SECOND WORDS")
    assert len(runs_of(runs, "chatty")) == 2
    # Both the interpreter's stdout and a raw write to descriptor 1 went to
    # standard error.
    errors = capfd.readouterr().err
    assert "first words" in errors and "second words" in errors
    assert errors.count("written on descriptor 1") == 2


def test_an_empty_payload_runs_its_task_without_arguments_in_a_child(sqlite_path, app):
    module, app_path, runs = app(sqlite_path, workers=1)
    job = module.queue.enqueue("bare", b"", max_retries=0)

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        stored = wait_for_status(module.queue, job.id, ["complete", "dead"])

    assert (stored.status, stored.error, module.queue.result(job.id)) == ("complete", None, "no arguments")
    assert len(runs_of(runs, "bare")) == 1


def test_a_job_past_its_deadline_is_killed_and_reported_timed_out_once(sqlite_path, app, caplog):
    module, app_path, runs = app(sqlite_path, workers=1)
    dead_events = []
    module.queue.on(EventType.JOB_DEAD, lambda kind, data: dead_events.append(data))
    job = module.sleepy.delay()

    with caplog.at_level(logging.INFO, logger="drovek"), running_worker(module.queue, pool="prefork",
                                                                         app_path=app_path):
        dead = wait_for_status(module.queue, job.id, "dead")
        # The killed child is replaced, and the replacement takes the next job.
        after = module.spin.delay(10)
        wait_for_status(module.queue, after.id, "complete")
        wait_until(lambda: dead_events, "the dead-letter event")

    assert dead.error == "job timed out after 1000ms"
    assert len(runs_of(runs, "sleepy")) == 1
    assert len(dead_events) == 1 and dead_events[0]["job_id"] == job.id
    killed = int(runs_of(runs, "sleepy")[0])
    assert_gone(killed)
    assert runs_of(runs, "spin")[0] != str(killed)
    messages = [record.getMessage() for record in caplog.records]
    # The kill line tells the end of the child's output, which is not logged
    # again as an error.
    assert [message for message in messages if "exceeded its" in message] == [
        f"[drovek] Task sleepy[{job.id}] exceeded its 1000ms timeout; killing prefork child 0: the task stops at "
        "once, and the child is started again"]
    assert [message for message in messages if "reader error" in message] == []
    assert any(message == "[drovek] prefork child 0 died, restarting" for message in messages)
    assert child_processes() == []


def test_a_cancelled_job_stops_in_its_child_which_takes_the_next_job(sqlite_path, app):
    module, app_path, runs = app(sqlite_path, workers=1)
    job = module.lingering.delay()

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        wait_until(lambda: runs_of(runs, "lingering"), "the task to start")
        assert module.queue.request_cancel(job.id)
        wait_for_status(module.queue, job.id, "cancelled")
        after = module.spin.delay(10)
        wait_for_status(module.queue, after.id, "complete")

    # The same child: a cancellation stops the task, not the process.
    assert runs_of(runs, "spin") == runs_of(runs, "lingering")
    assert child_processes() == []


def test_a_child_killed_mid_job_is_restarted_and_the_job_retried(store, app):
    module, app_path, runs = app(store, workers=1)
    job = module.doomed.delay()

    with running_worker(module.queue, pool="prefork", app_path=app_path):
        done = wait_for_status(module.queue, job.id, "complete")

    first, second = runs_of(runs, "doomed")
    assert first != second
    assert module.queue.result(job.id) == int(second)
    assert done.retry_count == 1
    assert_gone(int(first))
    [error] = [entry["error"] for entry in module.queue.get_job_errors(job.id)]
    assert error.startswith("prefork child 0 was lost while running the job: peer closed the connection")
    assert "killed by signal 9" in error
    assert child_processes() == []


def test_a_child_that_hangs_in_its_import_is_given_up_after_the_handshake_limit(sqlite_path, tmp_path, monkeypatch,
                                                                                caplog):
    (tmp_path / "hanging_app.py").write_text(_HANGING_APP)
    pid_file = tmp_path / "hanging.pid"
    monkeypatch.setenv("PREFORK_TEST_HANG_PID", str(pid_file))
    monkeypatch.chdir(tmp_path)
    queue = new_queue(sqlite_path, workers=1)

    # With no child started, the error raised is the report; the record is
    # kept for debugging.
    failed = ("[drovek] failed to spawn prefork child 0: child handshake failed: protocol I/O error: "
              "no hello within 30 s")
    with caplog.at_level(logging.DEBUG, logger="drovek"):
        with pytest.raises(RuntimeError, match="no hello within 30 s"), \
                running_worker(queue, pool="prefork", app_path="hanging_app") as worker:
            worker.join(2 * DEADLINE_SECONDS)
        # Logged on a thread of the pool, the record reaches logging through
        # the bridge's delivery thread, which on a loaded machine may come
        # after run_worker has raised.
        wait_until(lambda: failed in [record.getMessage() for record in caplog.records],
                   "the handshake failure's record")
    assert_gone(int(pid_file.read_text()))
    assert child_processes() == []


def test_a_worker_whose_children_cannot_import_the_application_fails_at_once_and_claims_nothing(store, app):
    module, app_path, runs = app(store, workers=2)
    job = module.spin.delay(10)
    enqueued = module.queue.get_job(job.id)

    with pytest.raises(RuntimeError, match="No module named 'nosuchapp'"), \
            running_worker(module.queue, pool="prefork", app_path="nosuchapp:queue") as worker:
        worker.join(DEADLINE_SECONDS)

    unclaimed = module.queue.get_job(job.id)
    assert (unclaimed.status, unclaimed.retry_count, unclaimed.scheduled_at) == ("pending", 0, enqueued.scheduled_at)
    assert module.queue.get_job_errors(job.id) == []
    assert module.queue.list_workers() == []
    assert child_processes() == []
    # The next worker whose children do start runs it, once.
    with running_worker(module.queue, pool="prefork", app_path=app_path):
        wait_for_status(module.queue, job.id, "complete")
    assert len(runs_of(runs, "spin")) == 1


def test_a_child_that_cannot_start_again_is_tried_after_growing_pauses_while_its_jobs_wait(sqlite_path, app, caplog):
    module, app_path, runs = app(sqlite_path, workers=1)

    def failed_restarts():
        return [record for record in caplog.records if record.getMessage().startswith(
            "[drovek] failed to restart prefork child 0: child could not load the application: "
            "RuntimeError: this child is broken")]

    with caplog.at_level(logging.INFO, logger="drovek"), running_worker(module.queue, pool="prefork",
                                                                         app_path=app_path):
        breaker = module.breaker.delay()
        wait_for_status(module.queue, breaker.id, "dead")
        # One waits in the pool for a child, the other in the queue.
        held, queued = module.spin.delay(10), module.spin.delay(11)
        wait_until(failed_restarts, "a restart to fail")
        time.sleep(2)
        # Tried again at once after each failure, the child would have been
        # tried some ten times by now.
        assert len(failed_restarts()) <= 6
        pauses = [int(re.search(r"next attempt in (\d+) ms", record.getMessage())[1]) for record in failed_restarts()]
        assert pauses == [pauses[0] * 2**n for n in range(len(pauses))]
        assert [module.queue.get_job(job.id).status for job in (held, queued)] == ["running", "pending"]
        os.remove(os.environ["PREFORK_TEST_BROKEN"])
        for job in (held, queued):
            wait_for_status(module.queue, job.id, "complete")

    assert (len(runs_of(runs, "breaker")), len(runs_of(runs, "spin"))) == (1, 2)
    assert [module.queue.get_job(job.id).retry_count for job in (held, queued)] == [0, 0]
    assert rows(sqlite_path, "SELECT job_id FROM job_errors") == [(breaker.id,)]
    messages = [record.getMessage() for record in caplog.records]
    assert messages.count("[drovek] prefork child 0 died, restarting") == 1
    assert sum("prefork child 0 restarted" in message for message in messages) == 1
    assert child_processes() == []


def test_a_pool_runs_with_the_children_that_started_and_starts_the_others_later(sqlite_path, app, tmp_path,
                                                                                monkeypatch, caplog):
    module, app_path, runs = app(sqlite_path, workers=2)
    monkeypatch.setenv("PREFORK_TEST_FAIL_FIRST", str(tmp_path / "failed-once"))

    with caplog.at_level(logging.INFO, logger="drovek"), running_worker(module.queue, pool="prefork",
                                                                         app_path=app_path):
        first = module.spin.delay(10)
        wait_for_status(module.queue, first.id, "complete")
        # Past the pause after its start, the child that failed is started
        # again with the next job.
        time.sleep(0.2)
        second = module.spin.delay(11)
        wait_for_status(module.queue, second.id, "complete")

    messages = [record.getMessage() for record in caplog.records]
    failed = [found for message in messages
              if (found := re.fullmatch(r"\[drovek\] failed to spawn prefork child (\d): (.*)", message))]
    assert [found[2] for found in failed] == ["child could not load the application: RuntimeError: the first child fails"]
    assert f"[drovek] prefork child {failed[0][1]} restarted (total restarts: 1)" in messages
    assert "[drovek] prefork pool running with 1 children" in messages
    assert len(runs_of(runs, "spin")) == 2
    assert child_processes() == []


# The first child to import the application leaves a moment after its
# start; the others fail their import once it has left. Where the one that
# left is child 0, the pool had taken it into service, with a reader, before
# the others failed: no child is then left, and the worker fails.
_FIRST_LEAVES_APP = """
import os, threading, time
import drovek

queue = drovek.Queue(db_path=os.environ["TEST_DB"], workers=2)
if os.getpid() != int(os.environ["TEST_WORKER_PID"]):
    try:
        os.close(os.open("first", os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        while not os.path.exists("left"):
            time.sleep(0.01)
        time.sleep(0.5)
        raise RuntimeError("a later child fails")

    def leave():
        time.sleep(0.3)
        open("left", "w").close()
        os._exit(0)

    threading.Thread(target=leave, daemon=True).start()
"""

_RUN_FIRST_LEAVES = r"""
import os, sys, threading
os.environ["TEST_WORKER_PID"] = str(os.getpid())
sys.path.insert(0, os.getcwd())
import first_leaves_app

outcome = []
def work():
    try:
        first_leaves_app.queue.run_worker(pool="prefork", app_path="first_leaves_app")
        outcome.append("stopped")
    except RuntimeError as error:
        outcome.append(str(error))

worker = threading.Thread(target=work)
worker.start()
worker.join(10)
# Where the child that left was not child 0, the pool runs on without it.
first_leaves_app.queue.request_shutdown()
worker.join()
print(outcome[0], flush=True)
"""


def test_a_pool_whose_only_started_child_leaves_before_the_others_fail_reports_them(tmp_path):
    """It fails with the children's error, never aborting the process; tried
    until child 0 was the one that left (in most tries)."""
    outcomes = []
    for attempt in range(8):
        directory = tmp_path / str(attempt)
        directory.mkdir()
        (directory / "first_leaves_app.py").write_text(_FIRST_LEAVES_APP)
        env = child_env() | {"TEST_DB": str(directory / "drovek.db")}
        code, out, errors = run_bounded([_RUN_FIRST_LEAVES], str(directory), env)
        assert code == 0, errors
        outcomes.append(out.splitlines()[-1])
        if outcomes[-1] != "stopped":
            break
    assert outcomes[-1] == "no prefork child started: child could not load the application: " \
                           "RuntimeError: a later child fails", outcomes


def test_each_of_many_short_jobs_logs_received_once_and_before_its_success(sqlite_path, app, caplog):
    module, app_path, runs = app(sqlite_path, workers=4)
    jobs = module.spin.map([(1,)] * 400)

    with caplog.at_level(logging.INFO, logger="drovek"), running_worker(module.queue, pool="prefork",
                                                                         app_path=app_path):
        for job in jobs:
            wait_for_status(module.queue, job.id, "complete")

    # A child answers a short job as soon as it has it: its success, read on
    # another thread, must not be logged before the job was.
    lines = {}
    for record in caplog.records:
        if found := re.fullmatch(r"\[drovek\] Task spin\[(\S+)\] (received|succeeded)\b.*", record.getMessage()):
            lines.setdefault(found[1], []).append(found[2])
    assert {job.id: lines.get(job.id) for job in jobs} == {job.id: ["received", "succeeded"] for job in jobs}
    assert len(runs_of(runs, "spin")) == 400
    assert child_processes() == []


# The first child to start closes the stream its jobs come on as soon as it
# has been taken into service, and lives on with its output open: a job
# written to it is refused by the pipe. While the file "later-children-fail"
# exists, the children started after it fail to start.
_INPUT_CLOSED_ONCE = """
import os, sys, time
from drovek import prefork

if os.path.exists("input-closed.done") and os.path.exists("later-children-fail"):
    sys.exit(3)

def read(child, stream, read=prefork.Child.read):
    try:
        os.close(os.open("input-closed.flag", os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return read(child, stream)
    os.close(stream.fileno())
    open("input-closed.done", "w").close()
    time.sleep(3600)

prefork.Child.read = read
prefork.main(sys.argv[2:])
"""


def start_children_closing_input_once(tmp_path, monkeypatch):
    """Makes the prefork children of workers started from `tmp_path` run
    _INPUT_CLOSED_ONCE."""
    program = tmp_path / "input_closed_child.py"
    program.write_text(f"#!{sys.executable}\n" + _INPUT_CLOSED_ONCE)
    program.chmod(0o755)
    monkeypatch.setenv("DROVEK_PYTHON", str(program))


def test_a_job_the_pipe_refuses_goes_to_the_next_child_and_is_received_and_run_once(sqlite_path, app, tmp_path,
                                                                                     monkeypatch, caplog):
    module, app_path, runs = app(sqlite_path, workers=1)
    start_children_closing_input_once(tmp_path, monkeypatch)

    with caplog.at_level(logging.INFO, logger="drovek"), running_worker(module.queue, pool="prefork",
                                                                         app_path=app_path):
        wait_until(lambda: (tmp_path / "input-closed.done").exists(), "the first child to close its input")
        job = module.spin.delay(10)
        done = wait_for_status(module.queue, job.id, "complete")

    messages = [record.getMessage() for record in caplog.records]
    assert any(message.startswith(f"[drovek] failed to send job {job.id} to child 0: ") for message in messages), \
        messages
    assert (done.retry_count, len(runs_of(runs, "spin"))) == (0, 1)
    assert messages.count(f"[drovek] Task spin[{job.id}] received") == 1, messages
    assert child_processes() == []


def test_a_job_the_pipe_refused_that_no_child_takes_before_the_stop_says_it_goes_back_and_runs_once_later(
        sqlite_path, app, tmp_path, monkeypatch, caplog):
    module, app_path, runs = app(sqlite_path, workers=1)
    start_children_closing_input_once(tmp_path, monkeypatch)
    (tmp_path / "later-children-fail").touch()

    with caplog.at_level(logging.INFO, logger="drovek"):
        with running_worker(module.queue, pool="prefork", app_path=app_path):
            wait_until(lambda: (tmp_path / "input-closed.done").exists(), "the first child to close its input")
            job = module.spin.delay(10)
            wait_until(lambda: any(record.getMessage().startswith("[drovek] failed to restart prefork child 0: ")
                                   for record in caplog.records), "the next child to fail to start")
        first = [record.getMessage() for record in caplog.records if job.id in record.getMessage()]
        waiting = module.queue.get_job(job.id)
        caplog.clear()
        (tmp_path / "later-children-fail").unlink()
        with running_worker(module.queue, pool="prefork", app_path=app_path):
            done = wait_for_status(module.queue, job.id, "complete")

    # Received, refused, and given back unspent, with a line that says so.
    assert first[0] == f"[drovek] Task spin[{job.id}] received", first
    assert first[1].startswith(f"[drovek] failed to send job {job.id} to child 0: "), first
    assert first[2:] == [f"[drovek] job {job.id}, which no prefork child took, goes back to the queue: the pool is "
                         "stopping"]
    assert (waiting.status, waiting.retry_count) == ("pending", 0)
    later = [record.getMessage() for record in caplog.records if job.id in record.getMessage()]
    assert [re.sub(r" in \S+s$", "", line) for line in later] == [f"[drovek] Task spin[{job.id}] received",
                                                                   f"[drovek] Task spin[{job.id}] succeeded"], later
    assert (done.retry_count, len(runs_of(runs, "spin"))) == (0, 1)
    assert child_processes() == []
