"""A queue opened before os.fork() works in the parent and in every child, on
each backend, as a pre-forking server (gunicorn with preload, uWSGI,
multiprocessing with the fork start method) uses one opened at import.

Each case runs in an interpreter of its own, in a session of its own, so
that whatever hangs is killed with everything it forked: a hang fails the
test at its deadline instead of holding the run."""

import contextlib
import json
import os
import queue as queue_module
import signal
import subprocess
import sys
import threading
import uuid

import pytest

from test_worker_support import DEADLINE_SECONDS, child_env, new_queue, run_bounded, wait_until

CHILDREN, EACH, BY_PARENT = 12, 30, 100

# Forks CHILDREN children from a process whose queue is open and in use;
# once all are forked they enqueue EACH jobs apiece, on three threads each,
# while the parent enqueues BY_PARENT, then end as Python programs do, with
# sys.exit. With "busy", a thread of the parent enqueues all along, forks
# included. Every wait is bounded; a child still running at the deadline is
# killed and counted as hung.
_FORKING = r"""
import json, multiprocessing, os, sys, threading, time
import drovek
from test_worker_support import exit_statuses

options, way, busy = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3] == "busy"
children, each, by_parent, deadline_seconds = (int(value) for value in sys.argv[4:8])

queue = drovek.Queue(**options)
queue.enqueue("app.job", b"", queue="before")
go_read, go_write = os.pipe()

# Enqueues `count` jobs on the queue `name`; the failures, as text.
def enqueue(count, name):
    failures = []
    for _ in range(count):
        try:
            queue.enqueue("app.job", b"", queue=name)
        except Exception as error:
            failures.append(repr(error))
    return failures

# Three threads of the child make its first use of the queue at once.
def child():
    os.close(go_write)
    os.read(go_read, 1)
    failures = []
    threads = [threading.Thread(target=lambda: failures.extend(enqueue(each // 3, "child"))) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        print(f"child {os.getpid()}:", *failures, sep="\n", file=sys.stderr, flush=True)
    sys.exit(1 if failures else 0)

stop = threading.Event()
busy_enqueued = []
def keep_busy():
    while not stop.is_set():
        queue.enqueue("app.job", b"", queue="busy")
        busy_enqueued.append(1)
busy_thread = threading.Thread(target=keep_busy)
if busy:
    busy_thread.start()
    while not busy_enqueued:
        time.sleep(0.01)

if way == "fork":
    pids = []
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            child()
        pids.append(pid)
else:
    forks = [multiprocessing.get_context("fork").Process(target=child) for _ in range(children)]
    for process in forks:
        process.start()
os.close(go_write)

parent_failures = enqueue(by_parent, "parent")

deadline = time.monotonic() + deadline_seconds
if way == "fork":
    exits = exit_statuses(pids, deadline)
else:
    exits = []
    for process in forks:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.exitcode is None:
            process.kill()
            process.join()
        exits.append("hung" if process.exitcode == -9 else process.exitcode)
stop.set()
if busy:
    busy_thread.join(deadline_seconds)
queue.enqueue("app.job", b"", queue="after")
print(json.dumps({"exits": exits, "parent_failures": parent_failures, "busy": len(busy_enqueued)}))
"""


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
@pytest.mark.parametrize(("way", "busy"), [("fork", "quiet"), ("fork", "busy"), ("multiprocessing", "quiet")])
def test_a_queue_opened_before_a_fork_serves_the_parent_and_every_child_at_once(store, tmp_path, way, busy):
    code, out, errors = run_bounded(
        [_FORKING, store.to_json(), way, busy, str(CHILDREN), str(EACH), str(BY_PARENT), str(DEADLINE_SECONDS)],
        str(tmp_path))
    assert code == 0, errors
    report = json.loads(out.splitlines()[-1])
    assert report["exits"] == [0] * CHILDREN, errors
    assert report["parent_failures"] == []
    # Nothing went to the terminal past logging, neither a traceback nor a
    # failed rollback.
    assert errors == ""
    queue = new_queue(store)
    counted = {name: queue.count_pending_by_queue(name) for name in ("before", "child", "parent", "after", "busy")}
    assert counted == {"before": 1, "child": CHILDREN * EACH, "parent": BY_PARENT, "after": 1,
                       "busy": report["busy"]}


# The parent opens its queue on PostgreSQL and uses it, then, at each line
# it reads, forks children that use the queue and children that never do,
# all ending with sys.exit, or enqueues again.
_SESSIONS = r"""
import json, os, sys, time
import drovek

queue = drovek.Queue(**json.loads(sys.argv[1]))
queue.enqueue("app.job", b"", queue="parent")
print("open", flush=True)
for line in sys.stdin:
    if line.strip() == "fork":
        pids = []
        for uses in (True, True, False, False):
            pid = os.fork()
            if pid == 0:
                if uses:
                    queue.enqueue("app.job", b"", queue="child")
                sys.exit(0)
            pids.append(pid)
        exits = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
        print(json.dumps(exits), flush=True)
    else:
        for _ in range(5):
            queue.enqueue("app.job", b"", queue="parent")
        print("enqueued", flush=True)
"""


class Conversation:
    """Lines to and from a process, each answer awaited up to the deadline."""

    def __init__(self, process):
        self.process = process
        self.lines = queue_module.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in process.stdout], daemon=True).start()

    def ask(self, line=None):
        if line is not None:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        try:
            return self.lines.get(timeout=DEADLINE_SECONDS).strip()
        except queue_module.Empty:
            pytest.fail(f"no answer to {line!r} within {DEADLINE_SECONDS} s: hung")


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_childrens_exits_leave_the_parents_postgres_sessions_alone(store, tmp_path):
    name = f"drovek_fork_{uuid.uuid4().hex[:12]}"
    options = store.options_with_url(application_name=name)

    def sessions():
        return {pid for (pid,) in store.rows("SELECT pid FROM pg_stat_activity WHERE application_name = ?", (name,))}

    process = subprocess.Popen([sys.executable, "-P", "-c", _SESSIONS, json.dumps(options)], cwd=str(tmp_path),
                               env=child_env(), text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    talk = Conversation(process)
    try:
        assert talk.ask() == "open"
        parents = sessions()
        assert parents
        assert json.loads(talk.ask("fork")) == [0, 0, 0, 0]
        # The children's own sessions end with them; the parent's stay.
        wait_until(lambda: sessions() == parents, "the children's sessions to end and the parent's to remain")
        assert talk.ask("enqueue") == "enqueued"
        # The parent went on in the sessions it had: none was ended under it.
        assert sessions() == parents
        process.stdin.close()
        assert process.wait(timeout=DEADLINE_SECONDS) == 0
        assert process.stderr.read() == ""
    finally:
        # The session goes with every child it forked.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        process.stderr.close()
    queue = new_queue(store)
    assert (queue.count_pending_by_queue("parent"), queue.count_pending_by_queue("child")) == (6, 2)
