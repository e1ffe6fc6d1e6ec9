"""Children forked from the main thread while eight threads of their parent
work its queue (four enqueue, two read, one logs, one runs a worker) end as
a plain Python program's children do, on each backend: whatever a thread of
the parent was half-way doing at the fork, a child never waits on it, in its
first use of the queue, in a worker of its own, or as it ends.

The same program without the package, whose threads work a queue.Queue
instead, is measured in the test: its children all end with 0. Each child
is waited for up to a generous bound; one still running then is killed and
counted as hung, and one that ends with any other status counts as aborted.

A race that a few forks would seldom meet is made rather than waited for:
a thread stands in for the parent's own, holding the lock it takes, while
the process forks."""

import json
import os

import pytest

from test_worker_support import DEADLINE_SECONDS, NOTE_IN_LEDGER, child_env, new_ledger, new_queue, rows, run_bounded

# What a child does before its code returns: nothing; start a thread of its
# own, which the interpreter's end joins; enqueue once; run a worker of its
# own until the job it enqueued has run and died, which sends the queue's
# events.
_CASES = ["return", "thread", "enqueue", "worker"]

# A child's own worker, run until the job it enqueued on `where` has died.
_WORK_UNTIL_DEAD = r"""
def work_until_dead(queue, job_id, where, deadline_seconds):
    worker = threading.Thread(target=queue.run_worker, kwargs={"queues": [where]})
    worker.start()
    deadline = time.monotonic() + deadline_seconds
    while queue.get_job(job_id).status != "dead" and time.monotonic() < deadline:
        time.sleep(0.01)
    queue.request_shutdown()
    worker.join()
"""
# Children per case, forked a few at a time, each at its own moment of the
# busy threads' work.
CHILDREN, AT_ONCE = 12, 4

_BESIDE_BUSY_THREADS = r"""
import json, logging, os, queue as queue_module, random, sys, threading, time
from test_worker_support import exit_statuses
""" + _WORK_UNTIL_DEAD + r"""

uses_package, options, cases = sys.argv[1] == "drovek", json.loads(sys.argv[2]), json.loads(sys.argv[3])
children, at_once, deadline_seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])

# Every record is formatted and dropped: a buffered stream's lock, which a
# fork can copy held by the logging thread, would hang a plain program's
# child as well.
class Dropped(logging.Handler):
    def emit(self, record):
        self.format(record)

logging.basicConfig(handlers=[Dropped()], level=logging.INFO)
app_log = logging.getLogger("app")
stop = threading.Event()

if uses_package:
    import drovek
    queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10)

    # Every job dies: the worker sends the queue's events all along.
    @queue.task(name="dies", max_retries=0)
    def dies():
        app_log.info("ran")
        raise RuntimeError("dies")

    @queue.task(name="dies.in_child", max_retries=0)
    def dies_in_child():
        raise RuntimeError("dies in the child")

    def enqueue(where):
        return dies.enqueue(queue=where).id

    child_enqueue = enqueue

    def read(job_id):
        queue.get_job(job_id)
        queue.count_pending_by_queue("busy")

    def serve():
        queue.run_worker(queues=["busy"])

    def own_worker():
        where = f"child-{os.getpid()}"
        work_until_dead(queue, dies_in_child.enqueue(queue=where).id, where, deadline_seconds)
else:
    box = queue_module.Queue()

    def enqueue(where):
        box.put(where)
        return where

    def read(job_id):
        box.qsize()

    def serve():
        while not stop.is_set():
            try:
                box.get(timeout=0.05)
            except queue_module.Empty:
                continue

    # A child's use is of a queue.Queue of its own: one its parent's threads
    # lock and unlock all along may have been locked at the fork, and a
    # plain program's child that touched it would wait for ever.
    def child_enqueue(where):
        queue_module.Queue().put(where)

    def own_worker():
        mine = queue_module.Queue()
        mine.put("job")
        worker = threading.Thread(target=mine.get)
        worker.start()
        worker.join()

# Each busy thread lets go of the processor for a moment after each step:
# on a loaded machine of two cores, threads that never wait would starve
# the children.
last = []
def enqueuing():
    while not stop.wait(0.0005):
        last[:] = [enqueue("busy")]

def reading():
    while not stop.wait(0.0005):
        if last:
            read(last[0])

def logging_all_along():
    while not stop.wait(0.0005):
        app_log.info("busy")

threads = [threading.Thread(target=body, daemon=True)
           for body in [enqueuing] * 4 + [reading] * 2 + [logging_all_along, serve]]
for thread in threads:
    thread.start()
while not last:
    time.sleep(0.01)

def child_code(case):
    if case == "thread":
        threading.Thread(target=lambda: sum(range(10000))).start()
    elif case == "enqueue":
        child_enqueue("child")
    elif case == "worker":
        own_worker()

# For each case: the children that ended with 0, as a plain program's do,
# the hung, and the aborted (their statuses).
counts = {}
for case in cases:
    statuses = []
    for _ in range(0, children, at_once):
        pids = []
        for _ in range(at_once):
            time.sleep(random.random() * 0.02)
            pid = os.fork()
            if pid == 0:
                child_code(case)
                sys.exit(0)
            pids.append(pid)
        statuses += exit_statuses(pids, time.monotonic() + deadline_seconds)
    counts[case] = {"ended": statuses.count(0), "hung": statuses.count("hung"),
                    "aborted": [status for status in statuses if status not in (0, "hung")]}
print(json.dumps(counts), flush=True)
# The busy threads are left to the process's end.
os._exit(0)
"""


def _counts(uses, options, directory):
    code, out, errors = run_bounded(
        [_BESIDE_BUSY_THREADS, uses, json.dumps(options), json.dumps(_CASES), str(CHILDREN), str(AT_ONCE),
         str(DEADLINE_SECONDS)], directory)
    assert code == 0, errors
    return json.loads(out.splitlines()[-1]), errors


@pytest.fixture(scope="module")
def plain_counts(tmp_path_factory):
    """What the same program without the package gives: every child ends with 0."""
    counts, _ = _counts("plain", {}, str(tmp_path_factory.mktemp("plain")))
    assert counts == dict.fromkeys(_CASES, {"ended": CHILDREN, "hung": 0, "aborted": []})
    return counts


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_children_forked_beside_busy_threads_end_as_a_plain_programs_do(store, tmp_path, plain_counts):
    counts, errors = _counts("drovek", store.options, str(tmp_path))
    assert counts == plain_counts, errors
    assert "Fatal Python error" not in errors
    queue = new_queue(store)
    # Every enqueuing child's job is stored, and every worker child's job
    # ran in that child to its end: one dead letter each.
    assert queue.count_pending_by_queue("child") == CHILDREN
    assert len(queue.dead_letters_by_task("dies.in_child", limit=10 * CHILDREN)) == CHILDREN


# A process with a queue and a task whose body notes its start and dies;
# fork_a_worker(task) forks a child that runs a worker of its own until its
# job of `task` (that one by default) has died, and returns the child's pid
# to the parent.
_DYING_TASK_AND_CHILD_WORKER = r"""
import json, os, sqlite3, sys, threading, time
import drovek
from test_worker_support import exit_statuses

options, deadline_seconds = json.loads(sys.argv[1]), float(sys.argv[2])
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10)
""" + NOTE_IN_LEDGER + _WORK_UNTIL_DEAD + r"""
@queue.task(name="dies", max_retries=0)
def dies():
    note("start")
    raise RuntimeError("dies")

def fork_a_worker(task=dies):
    pid = os.fork()
    if pid == 0:
        job_id = task.enqueue(queue="child").id
        with open("child-job", "w") as out:
            out.write(job_id)
        work_until_dead(queue, job_id, "child", deadline_seconds)
        sys.exit(0)
    return pid
"""


def run_forking_program(program, store, tmp_path, *arguments):
    """Runs the program, which prints a JSON report last, with `arguments`
    after its own (sys.argv[3] on), and returns that report, its errors and
    the ledger of its bodies' runs."""
    ledger = str(tmp_path / "ledger.db")
    new_ledger(ledger, "job_id TEXT NOT NULL, event TEXT NOT NULL", table="runs")
    code, out, errors = run_bounded(
        [_DYING_TASK_AND_CHILD_WORKER + program, store.to_json(), str(DEADLINE_SECONDS), *arguments], str(tmp_path),
        child_env() | {"APP_LEDGER": ledger})
    assert code == 0, errors
    return json.loads(out.splitlines()[-1]), errors, ledger


def assert_each_died_after_one_run(store, ledger, job_ids):
    queue = new_queue(store)
    for job_id in job_ids:
        assert queue.get_job(job_id).status == "dead"
        assert rows(ledger, "SELECT event FROM runs WHERE job_id = ?", (job_id,)) == [("start",)]


# The parent runs a worker; a thread of its own holds the lock of the
# worker's workflow tracker that the tracker's thread takes at every look
# (its wake-up event's), as that thread does when the fork comes while it
# is inside. The child then runs a worker of its own, whose job dies: the
# queue's events go to the listeners the child inherited, the parent's
# tracker among them.
_FORK_WHILE_THE_TRACKER_IS_HELD = r"""
from drovek.events import EventType

threading.Thread(target=queue.run_worker, kwargs={"queues": ["parent"]}, daemon=True).start()
while not queue._listeners.get(EventType.JOB_DEAD):
    time.sleep(0.01)
tracker = queue._listeners[EventType.JOB_DEAD][0].__self__
held, forked = threading.Event(), threading.Event()

def hold():
    with tracker._wake._cond:
        held.set()
        forked.wait()

threading.Thread(target=hold, daemon=True).start()
held.wait()
pid = fork_a_worker()
forked.set()
print(json.dumps(exit_statuses([pid], time.monotonic() + deadline_seconds)), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_a_childs_own_worker_never_waits_on_its_parents_tracker(store, tmp_path):
    statuses, errors, ledger = run_forking_program(_FORK_WHILE_THE_TRACKER_IS_HELD, store, tmp_path)
    assert statuses == [0], errors
    assert_each_died_after_one_run(store, ledger, [(tmp_path / "child-job").read_text()])


# Until the process has forked, every first import of the route's module
# (of any module, for a worker's start) that a thread of the parent other
# than the main one makes stops as the module's body is about to run, the
# module half made under its import lock. The stop is made in the loader
# every import goes through, so that it holds the worker's native threads
# too and needs no tracing set before a thread runs. Once a fork has
# begun, a stopped import goes on as the fork ends, or after a second: a
# fork that waits for the import to end would otherwise wait for good. The
# child, with the parent's threads gone, runs a worker of its own, whose
# job is of the route's task; the parent's runs on. The parent prints the
# child's exit status and the modules its worker was making.
#
# The routes: a worker's start, for a plain task; the first coroutine job,
# which makes asyncio; the first coroutine a plain task returns, whose wait
# makes concurrent.futures before the loop.
_ROUTES = {"start": ("dies", None), "awaited": ("dies.awaited", "asyncio"),
           "returned": ("dies.returned", "concurrent.futures")}

_FORK_WHILE_THE_WORKER_IMPORTS = r"""
import importlib.machinery

parent, making, forking, forked = os.getpid(), [], threading.Event(), threading.Event()
os.register_at_fork(before=forking.set, after_in_parent=forked.set)

async def dying():
    # In the parent, only once the process has forked: a fork that waits
    # for the worker's import may come as this body writes the ledger, and
    # leave the child SQLite's record of the write's file locks, which
    # nobody there holds and its own note would wait on.
    if os.getpid() == parent:
        forked.wait()
    note("start")
    raise RuntimeError("dies")

# A coroutine task, and a plain one that returns the coroutine, as a
# decorator over an async def does.
dies_awaited = queue.task(name="dies.awaited", max_retries=0)(dying)

@queue.task(name="dies.returned", max_retries=0)
def dies_returned():
    return dying()

task = {"dies": dies, "dies.awaited": dies_awaited, "dies.returned": dies_returned}[sys.argv[3]]
stopped = sys.argv[4] or None

# The finder runs under the interpreter's own import lock, which a fork
# takes: the stop comes later, in the module's loader.
class StopFirstImports:
    def find_spec(self, name, path=None, target=None):
        if (os.getpid() != parent or threading.current_thread() is threading.main_thread() or forked.is_set()
                or stopped not in (None, name)):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = StoppedLoader(spec.loader)
        return spec

class StoppedLoader:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        making.append(module.__name__)
        forking.wait()
        forked.wait(1)
        self.loader.exec_module(module)

sys.meta_path.insert(0, StopFirstImports())
parent_job = task.enqueue(queue="parent").id
worker = threading.Thread(target=queue.run_worker, kwargs={"queues": ["parent"]}, daemon=True)
worker.start()
deadline = time.monotonic() + deadline_seconds
while not making and queue.get_job(parent_job).status != "dead" and time.monotonic() < deadline:
    time.sleep(0.01)
pid = fork_a_worker(task)
statuses = exit_statuses([pid], time.monotonic() + deadline_seconds)
while queue.get_job(parent_job).status != "dead" and time.monotonic() < deadline + deadline_seconds:
    time.sleep(0.01)
print(json.dumps({"child": statuses, "making": making, "parent_job": parent_job}), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("route", _ROUTES)
@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_a_childs_own_worker_never_waits_on_a_module_its_parents_worker_was_making(store, tmp_path, route):
    task, module = _ROUTES[route]
    report, errors, ledger = run_forking_program(_FORK_WHILE_THE_WORKER_IMPORTS, store, tmp_path, task, module or "")
    # The fork came while the worker was making the route's module; a
    # worker's start may have nothing left to import.
    if module is not None:
        assert report["making"] == [module], errors
    assert report["child"] == [0], (report["making"], errors)
    # Each job, the parent's and the child's, ran its body once and died.
    assert_each_died_after_one_run(store, ledger, [report["parent_job"], (tmp_path / "child-job").read_text()])
