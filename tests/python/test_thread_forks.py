"""A child forked from a thread other than the main one ends once that
thread's code returns there, as a plain Python program's does, however
much the process used its queue before: from a thread of the application's
beside a running worker, on each backend, and from a thread a task started,
on either pool of real worker processes. Nothing the package starts at a
fork may keep such a child running, or abort it, once its code is done.

What a plain program's child ends with is measured here too, by the same
code without the package; each wait is bounded, and a child still running
at its deadline is killed and counted as hung."""

import contextlib
import json
import os
import signal
import subprocess
import sys

import pytest

from test_worker_support import (DEADLINE_SECONDS, NOTE_IN_LEDGER, child_env, new_ledger, new_queue, processes_in,
                                 reaped, rows, run_bounded, wait_for_status, wait_until)

# How the child's code ends in the thread that forked it.
_ENDINGS = ["return", "raise", "exit3"]
# Beside a queue: the child uses it, then returns.
_BESIDE_A_QUEUE = [*_ENDINGS, "enqueue"]

_FORKS_FROM_A_THREAD = r"""
import os, sys, threading

def child_code(how):
    if how == "enqueue":
        # The child's own connections to the queue's store, and its pool's
        # thread, which must not keep it once this code has returned.
        queue.enqueue("count", b"", queue="from-child")
    if how == "raise":
        raise RuntimeError("raised in the forked child")
    if how == "exit3":
        sys.exit(3)

# Forks from a thread of its own; the child goes on in that thread alone,
# where its code ends as `how` says. The child's id, in the parent.
def fork_from_a_thread(how):
    pids = []
    def forking():
        pid = os.fork()
        if pid == 0:
            child_code(how)
            return
        pids.append(pid)
    thread = threading.Thread(target=forking)
    thread.start()
    thread.join()
    return pids[0]
"""

_PLAIN = _FORKS_FROM_A_THREAD + r"""
import json
endings = json.loads(sys.argv[1])
print(json.dumps({how: os.waitstatus_to_exitcode(os.waitpid(fork_from_a_thread(how), 0)[1]) for how in endings}))
"""

# Runs jobs on a worker of its own, forks a child from a thread for each
# ending while that worker still runs, and runs more jobs once every child
# has ended or been killed.
_APPLICATION = _FORKS_FROM_A_THREAD + r"""
import json, sqlite3, time
import drovek
from test_worker_support import exit_statuses

options, endings, deadline_seconds = json.loads(sys.argv[1]), json.loads(sys.argv[2]), float(sys.argv[3])
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + r"""
@queue.task(name="noted")
def noted(n):
    note("start")

def run(jobs):
    ids = [noted.delay(n).id for n in range(jobs)]
    deadline = time.monotonic() + deadline_seconds
    while any(queue.get_job(job_id).status != "complete" for job_id in ids) and time.monotonic() < deadline:
        time.sleep(0.02)
    return ids

worker = threading.Thread(target=queue.run_worker, kwargs={"drain_timeout_secs": int(deadline_seconds)})
worker.start()
jobs = run(4)
pids = [fork_from_a_thread(how) for how in endings]
statuses = dict(zip(endings, exit_statuses(pids, time.monotonic() + deadline_seconds)))
jobs += run(4)
queue.request_shutdown()
worker.join()
print(json.dumps({"statuses": statuses, "jobs": jobs}))
"""


def _run_bounded(code, arguments, directory, env=None):
    """Runs the program `code` in `directory`, bounded (run_bounded): its
    (stdout, stderr) once it has ended with 0."""
    returncode, out, errors = run_bounded([code, *arguments], directory, env)
    assert returncode == 0, errors
    return out, errors


@pytest.fixture(scope="module")
def plain_statuses(tmp_path_factory):
    """The status each ending gives a plain Python program's child, forked
    from a thread: 0 for all, as its process ends when its last thread does."""
    out, _ = _run_bounded(_PLAIN, [json.dumps(_ENDINGS)], str(tmp_path_factory.mktemp("plain")))
    statuses = json.loads(out)
    assert statuses == dict.fromkeys(_ENDINGS, 0)
    return statuses


def _assert_children_ended_as_plain_ones(statuses, plain_statuses, errors):
    assert statuses == plain_statuses, errors
    assert "Fatal Python error" not in errors
    # The child that raised printed its traceback, as a thread does, and
    # nothing else did.
    assert errors.count("RuntimeError: raised in the forked child") == 1, errors
    assert errors.count("Traceback (most recent call last)") == 1, errors


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_a_child_forked_from_an_application_thread_ends_as_a_plain_programs_does(store, tmp_path, plain_statuses):
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    env = child_env() | {"APP_LEDGER": ledger}
    out, errors = _run_bounded(_APPLICATION, [store.to_json(), json.dumps(_BESIDE_A_QUEUE), str(DEADLINE_SECONDS)],
                               str(tmp_path), env)
    report = json.loads(out.splitlines()[-1])
    _assert_children_ended_as_plain_ones(report["statuses"], plain_statuses | {"enqueue": 0}, errors)
    queue = new_queue(store)
    assert [job.status for job in queue.list_jobs(queue="from-child")] == ["pending"]
    assert {job_id: queue.get_job(job_id).status for job_id in report["jobs"]} == dict.fromkeys(
        report["jobs"], "complete")
    assert sorted(job_id for (job_id,) in rows(ledger, "SELECT job_id FROM runs")) == sorted(report["jobs"])
    assert processes_in(tmp_path) == []


# Forks children from threads, however started, whose code uses the queue
# (when the package is in: `options` is null for the plain program) and
# returns, after the steps its case names: "thread", an application thread
# that outlasts that code and leaves its mark as it ends; "named", that
# thread started from one whose name says "drovek-"; "held", a thread of
# ours that is not yet known as ours when the code returns. Prints, for each
# case, each child's status ("hung" when killed at the deadline) and whether
# it ended after its application thread had left its mark.
_CHILDREN_OF_ANY_THREAD = r"""
import ctypes, json, os, signal, sys, threading, time
import _testcapi

cases, options, marks, children = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], int(sys.argv[4])
deadline_seconds = float(sys.argv[5])
queue = None
if options is not None:
    import drovek
    queue = drovek.Queue(**options)

def outlasting(mark):
    time.sleep(0.3)
    open(mark, "w").close()

def child_code(steps, mark):
    if "named" in steps:
        # PR_SET_NAME: what this thread starts inherits the name.
        ctypes.CDLL(None).prctl(15, b"drovek-app", 0, 0, 0)
    if queue is not None:
        queue.enqueue("count", b"", queue="from-child")
        if "held" in steps:
            drovek._drovek._start_thread_of_ours_for_tests(0.5)
    if "thread" in steps:
        threading.Thread(target=outlasting, args=(mark,)).start()

def fork_from(origin, steps, mark):
    pids = []
    def forking():
        pid = os.fork()
        if pid == 0:
            child_code(steps, mark)
            return
        pids.append(pid)
    if origin == "c":
        # A thread that C code started, as an extension's callback thread.
        _testcapi.call_in_temporary_c_thread(forking)
    else:
        thread = threading.Thread(target=forking)
        thread.start()
        thread.join()
    return pids[0]

forked = [(case, os.path.join(marks, f"{case}-{n}"), fork_from(origin, steps, os.path.join(marks, f"{case}-{n}")))
          for case, (origin, steps) in cases.items() for n in range(children)]
deadline = time.monotonic() + deadline_seconds
report = {case: [] for case in cases}
for case, mark, pid in forked:
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if ended[0]:
        status = os.waitstatus_to_exitcode(ended[1])
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "hung"
    report[case].append([status, os.path.exists(mark)])
print(json.dumps(report))
"""

# Each case: the thread the child is forked from, and its code's steps.
_ANY_THREAD_CASES = {
    "thread": ["thread", []],
    "c-thread": ["c", []],
    "thread-outlasted": ["thread", ["thread"]],
    "c-thread-outlasted": ["c", ["thread"]],
    "named-outlasted": ["thread", ["named", "thread"]],
    "thread-ours-starting": ["thread", ["held"]],
    "c-thread-ours-starting": ["c", ["held"]],
}
_CHILDREN_PER_CASE = 2


def _children_of_any_thread(directory, options):
    marks = directory / "marks"
    marks.mkdir()
    out, errors = _run_bounded(_CHILDREN_OF_ANY_THREAD, [
        json.dumps(_ANY_THREAD_CASES), json.dumps(options), str(marks), str(_CHILDREN_PER_CASE),
        str(2 * DEADLINE_SECONDS)], str(directory))
    assert "Fatal Python error" not in errors
    return json.loads(out)


@pytest.fixture(scope="module")
def plain_children_of_any_thread(tmp_path_factory):
    """How each case's children end in a plain Python program: with 0 once
    their last thread has ended, at once or once their application thread
    has left its mark."""
    plain = _children_of_any_thread(tmp_path_factory.mktemp("plain"), None)
    assert plain == {case: [[0, "thread" in steps]] * _CHILDREN_PER_CASE
                     for case, (_, steps) in _ANY_THREAD_CASES.items()}
    return plain


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_a_child_forked_from_any_thread_ends_once_only_threads_of_ours_are_left(store, tmp_path,
                                                                                 plain_children_of_any_thread):
    assert _children_of_any_thread(tmp_path, json.loads(store.to_json())) == plain_children_of_any_thread
    assert [job.status for job in new_queue(store).list_jobs(queue="from-child")] == ["pending"] * (
        len(_ANY_THREAD_CASES) * _CHILDREN_PER_CASE)


# A child forked from a thread and one forked from a thread of C code's,
# each returning at once, in a process that cannot list its threads: the
# interpreter runs under `unshare` with /proc hidden. Prints what it finds
# in /proc, and each child's status ("hung" when killed at the deadline).
_WITHOUT_PROC = r"""
import json, os, signal, sys, threading, time
import _testcapi
if sys.argv[1] == "package":
    import drovek

def status(pid, deadline):
    while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if ended[0]:
        return os.waitstatus_to_exitcode(ended[1])
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def fork_from(start):
    pids = []
    def forking():
        pid = os.fork()
        if pid:
            pids.append(pid)
    start(forking)
    return pids[0]

def from_a_thread(forking):
    thread = threading.Thread(target=forking)
    thread.start()
    thread.join()

pids = [fork_from(from_a_thread), fork_from(_testcapi.call_in_temporary_c_thread)]
deadline = time.monotonic() + float(sys.argv[2])
print(json.dumps([os.listdir("/proc"), [status(pid, deadline) for pid in pids]]))
"""


def test_a_child_forked_from_a_thread_where_threads_cannot_be_listed_ends_silently(tmp_path):
    hidden = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "-", sys.executable]
    if subprocess.run([*hidden, "-c", ""], capture_output=True).returncode != 0:
        pytest.skip("this machine gives no process a mount namespace of its own, where /proc could be hidden")
    reports = {}
    for program in ("plain", "package"):
        done = subprocess.run([*hidden, "-P", "-c", _WITHOUT_PROC, program, str(DEADLINE_SECONDS)], cwd=tmp_path,
                              env=child_env(), capture_output=True, text=True, timeout=4 * DEADLINE_SECONDS)
        reports[program] = (done.returncode, json.loads(done.stdout), done.stderr)
    assert reports["plain"] == (0, [[], [0, 0]], "")
    assert reports["package"] == reports["plain"]


# A task starts a thread that forks; the task reads its child's status,
# bounded by APP_CHILD_SECONDS, into the ledger.
_WORKER_APP = _FORKS_FROM_A_THREAD + r"""
import json, sqlite3, time
import drovek
from test_worker_support import exit_statuses

queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), workers=4, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + r"""
@queue.task(name="count")
def count(n):
    note("start")

@queue.task(name="forks")
def forks(how):
    note("start")
    pid = fork_from_a_thread(how)
    [status] = exit_statuses([pid], time.monotonic() + float(os.environ["APP_CHILD_SECONDS"]))
    note("child " + json.dumps([how, status]))
"""


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_a_child_forked_from_a_tasks_thread_ends_as_a_plain_programs_does(store, tmp_path, pool, plain_statuses):
    (tmp_path / "app.py").write_text(_WORKER_APP)
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    env = child_env() | {"APP_STORE": store.to_json(), "APP_LEDGER": ledger,
                         # Four forking jobs at once each wait this long at most.
                         "APP_CHILD_SECONDS": str(DEADLINE_SECONDS / 2)}
    env["PYTHONPATH"] += os.pathsep + str(tmp_path)
    queue = new_queue(store)
    forking = queue.task(name="forks")(lambda how: None)
    counting = queue.task(name="count")(lambda n: None)
    jobs = [forking.delay(how).id for how in _BESIDE_A_QUEUE] + [counting.delay(n).id for n in range(6)]
    processes = []
    with reaped(processes):
        try:
            with open(tmp_path / "worker.log", "w") as log:
                processes.append(subprocess.Popen(
                    [sys.executable, "-P", "-m", "drovek", "worker", "app:queue", "--pool", pool, "--threads", "4"],
                    cwd=tmp_path, env=env, stdout=subprocess.DEVNULL, stderr=log))
            for job_id in jobs:
                wait_for_status(queue, job_id, "complete")
            processes[0].send_signal(signal.SIGTERM)
            assert processes[0].wait(timeout=DEADLINE_SECONDS) == 0
            wait_until(lambda: processes_in(tmp_path) == [], "every process of the worker's to end")
        finally:
            # Whatever never ended (the fault this guards against) must not
            # outlive the test.
            for pid in set(processes_in(tmp_path)) - {process.pid for process in processes}:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)

    events = rows(ledger, "SELECT job_id, event FROM runs")
    assert sorted(job_id for job_id, event in events if event == "start") == sorted(jobs)
    statuses = dict(json.loads(event.removeprefix("child ")) for _, event in events if event.startswith("child "))
    _assert_children_ended_as_plain_ones(statuses, plain_statuses | {"enqueue": 0},
                                         (tmp_path / "worker.log").read_text())
    assert [job.status for job in queue.list_jobs(queue="from-child")] == ["pending"]
