"""run_worker end to end on each backend: results, failures, retries, cancellation, registration and shutdown."""

import logging
import os
import re
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest

import drovek
from test_worker_support import (DEADLINE_SECONDS, child_env, new_queue, rows, running_worker, sigint_at_default,
                                 wait_for_status, wait_until)


def test_job_completes_with_its_result_readable(store):
    queue = new_queue(store)

    @queue.task()
    def add(a, b, scale=1):
        return (a + b) * scale

    @queue.task()
    def nothing():
        return None

    summed = add.enqueue(args=(2, 3), kwargs={"scale": 10})
    empty = nothing.delay()
    with running_worker(queue):
        done = wait_for_status(queue, summed.id, "complete")
        wait_for_status(queue, empty.id, "complete")
    assert queue.result(summed.id) == 50
    assert done.error is None
    assert queue.get_job(empty.id).result_bytes is None


# What a job of a task the worker does not know fails with: how to make it known.
KNOWN_TASKS = "a worker knows only the tasks declared in the modules that its MODULE:QUEUE imports"
UNKNOWN_TASK = ("KeyError: \"task '{}' not registered: " + KNOWN_TASKS + "; declare the task in one of them, or have "
                "one of them import the module that declares it\"")
UNKNOWN_MAIN_TASK = ("KeyError: \"task '{}' not registered: " + KNOWN_TASKS + ", and this one was declared in a "
                     "script run as __main__, whose function no module of the worker declares; declare the task in a "
                     "module that both the script and the worker import\"")


def test_payloads_are_unpacked_or_refused_with_their_shape(store):
    queue = new_queue(store)

    @queue.task(name="app.tasks.pair")
    def pair(a, b=0, x=0):
        return (a, b, x)

    cases = [
        ("app.tasks.pair", ((1, 2), None), (1, 2, 0)),
        ("app.tasks.pair", ((1,), {"x": 3}), (1, 0, 3)),
        # A script run as __main__ names its tasks so; the worker finds them under their module path.
        ("__main__.pair", ((5,), {}), (5, 0, 0)),
        ("app.tasks.pair", ([1], None), "TypeError"),
        ("app.tasks.pair", ((1,), [2]), "TypeError"),
        ("app.tasks.pair", ((1,), None, None), "ValueError: expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
        ("app.tasks.pair", "not a tuple", "TypeError"),
        ("__main__", ((1,), None), UNKNOWN_TASK.format("__main__")),
    ]
    jobs = [queue.enqueue(name, cloudpickle.dumps(payload), max_retries=0) for name, payload, _ in cases]
    with running_worker(queue):
        stored = [wait_for_status(queue, job.id, ["complete", "dead"]) for job in jobs]
    for (name, payload, expected), job in zip(cases, stored):
        if isinstance(expected, tuple):
            assert (job.status, queue.result(job.id)) == ("complete", expected), (name, payload)
        else:
            assert job.status == "dead" and expected in job.error.splitlines()[-1], (name, payload, job.error)


def test_an_empty_payload_is_a_call_without_arguments(store):
    # What a periodic schedule registered without args stores.
    queue = new_queue(store)

    @queue.task(name="app.tasks.plain")
    def plain():
        return "plain"

    @queue.task(name="app.tasks.coroutine")
    async def coroutine():
        return "coroutine"

    jobs = [queue.enqueue(name, b"", max_retries=0) for name in ("app.tasks.plain", "app.tasks.coroutine")]
    with running_worker(queue):
        stored = [wait_for_status(queue, job.id, ["complete", "dead"]) for job in jobs]
    assert [(job.status, job.error) for job in stored] == [("complete", None)] * 2
    assert [queue.result(job.id) for job in jobs] == ["plain", "coroutine"]


def test_every_job_of_a_task_name_is_routed_and_refused_as_the_first_was(store):
    # The worker learns each name once; the later jobs of a name must not
    # come out differently from the first.
    queue = new_queue(store)

    @queue.task(name="app.tasks.square")
    def square(n):
        return n * n

    @queue.task(name="app.tasks.halve")
    async def halve(n):
        return n / 2

    cases = [
        ("app.tasks.square", 3, 9),
        ("__main__.square", 4, 16),
        ("app.tasks.halve", 5, 2.5),
        ("__main__.absent", 1, UNKNOWN_MAIN_TASK.format("__main__.absent")),
        ("absent", 1, UNKNOWN_TASK.format("absent")),
    ]
    rounds = [cases] * 3
    jobs = [queue.enqueue(name, cloudpickle.dumps(((n,), None)), max_retries=0) for run in rounds for name, n, _ in run]
    with running_worker(queue):
        stored = [wait_for_status(queue, job.id, ["complete", "dead"]) for job in jobs]
    for (name, n, expected), job in zip(cases * len(rounds), stored):
        if isinstance(expected, str):
            assert job.status == "dead" and job.error.splitlines()[-1] == expected, (name, job.error)
        else:
            assert (job.status, queue.result(job.id)) == ("complete", expected), name


def test_worker_is_registered_while_running_and_removed_after(store, caplog):
    queue = new_queue(store)
    fields = ("worker_id", "queues", "status", "tags", "threads", "sdk", "sdk_version", "pool_type", "pid", "hostname")
    # Registered with the two threads it runs, whatever threads says; one
    # warning says that threads= is not the pool's size.
    with running_worker(queue, queues=["b", "a"], worker_id="w-1", tags="blue", threads=8, pool="threads"):
        [worker] = wait_until(queue.list_workers, "the worker row")
    assert [record.getMessage() for record in caplog.records if "threads=" in record.getMessage()] == [
        "[drovek] run_worker(threads=8) does not size the pool: a worker runs workers= jobs at once (the queue's "
        "workers, or run_worker(workers=...); --threads of the worker command)"]
    assert [record.levelname for record in caplog.records if "threads=" in record.getMessage()] == ["WARNING"]
    row = tuple(worker[name] for name in fields)
    assert row[:8] == ("w-1", "b,a", "active", "blue", 2, "python", "1.0.0", "threads")
    assert row[8] > 0 and row[9]
    assert queue.list_workers() == []


# A fresh row under the worker's id that names no other live process: one
# only a heartbeat wrote, or one this process left from an earlier run.
LEFT_ROWS = {
    "heartbeat alone": lambda queue, store: queue.worker_heartbeat("w-own"),
    "an earlier run of this process": lambda queue, store: store.add_worker(
        worker_id="w-own", last_heartbeat=int(time.time() * 1000), queues="default", status="active", threads=1,
        hostname=os.uname().nodename, pid=os.getpid(), instance="an earlier run"),
}


@pytest.mark.parametrize("left", LEFT_ROWS)
def test_a_worker_starts_over_a_fresh_row_of_its_id_that_no_other_live_run_holds(store, left):
    queue = new_queue(store)
    work = queue.task(name="work")(lambda n: n + 1)
    LEFT_ROWS[left](queue, store)
    job = work.delay(1)
    with running_worker(queue, worker_id="w-own"):
        wait_for_status(queue, job.id, "complete")
        assert queue.result(job.id) == 2
        [row] = queue.list_workers()
        assert (row["worker_id"], row["pid"], row["hostname"]) == ("w-own", os.getpid(), os.uname().nodename)
        # A second run under the id in this process, while the first runs, is refused.
        with pytest.raises(RuntimeError, match=f"^worker id 'w-own' is in use by a live process \\(host "
                                               f"{os.uname().nodename}, pid {os.getpid()}\\)"):
            queue.run_worker(worker_id="w-own")
    assert queue.list_workers() == []


def test_shutdown_drains_the_running_job(store):
    queue = new_queue(store)
    started = threading.Event()
    release = threading.Event()

    @queue.task()
    def slow():
        started.set()
        release.wait(30)
        return "done"

    job = slow.delay()
    with running_worker(queue, drain_timeout_secs=30) as worker:
        wait_until(started.is_set, "the task to start")
        queue.request_shutdown()
        # Still running: the drain waits for the result instead of returning.
        assert queue.get_job(job.id).status == "running"
        release.set()
        worker.join(30)
    assert queue.get_job(job.id).status == "complete"
    assert queue.result(job.id) == "done"


def test_shutdown_requested_before_the_call_is_forgotten(store):
    queue = new_queue(store)

    @queue.task()
    def one():
        return 1

    queue.request_shutdown()
    job = one.delay()
    with running_worker(queue):
        wait_for_status(queue, job.id, "complete")


_PREFORK_WITHOUT_APP = 'pool "prefork" needs app_path, the MODULE:NAME of the drovek.Queue that each child imports'


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"queues": "default"}, TypeError, None),
        ({"drain_timeout_secs": -1}, OverflowError, None),
        ({"async_concurrency": 2**31}, OverflowError, None),
        # Mistakes that would otherwise show only as jobs failing or never run.
        ({"pool": "processes"}, ValueError,
         'unknown pool "processes": expected None or "threads" (the native pool) or "prefork"'),
        ({"pool": "Prefork", "app_path": "app:queue"}, ValueError,
         'unknown pool "Prefork": expected None or "threads" (the native pool) or "prefork"'),
        ({"pool": "prefork"}, ValueError, _PREFORK_WITHOUT_APP),
        ({"pool": "prefork", "app_path": ""}, ValueError, _PREFORK_WITHOUT_APP),
        ({"queues": ["a", ""]}, ValueError, "queue name must not be empty"),
    ],
)
def test_bad_arguments_raise_before_registering(sqlite_path, options, error, text):
    queue = new_queue(sqlite_path)
    # A task with a breaker: registering it would write the breaker's row.
    queue.task(name="guarded", circuit_breaker_threshold=3)(lambda: None)
    with pytest.raises(error) as raised:
        queue.run_worker(**options)
    if text:
        assert str(raised.value) == text
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []
    assert rows(sqlite_path, "SELECT 1 FROM circuit_breakers") == []


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"rate_limit": "lots"}, 'invalid rate_limit "lots" for task {}: expected a rate like "100/m"'),
        ({"retry_budget": "5/x"}, 'invalid retry_budget "5/x" for task {}: expected a rate like "100/m"'),
        ({"on_excess": "Drop"}, 'invalid on_excess "Drop" for task {}: expected "defer" or "drop"'),
        ({"rate_limit": "bad", "on_excess": "no"}, 'invalid rate_limit "bad" for task {}: expected a rate like "100/m"'),
    ],
)
def test_invalid_task_settings_refuse_the_worker(sqlite_path, settings, message):
    queue = new_queue(sqlite_path)

    @queue.task(name="t", **settings)
    def t():
        pass

    with pytest.raises(ValueError) as raised:
        queue.run_worker()
    assert str(raised.value) == message.format("t")
    assert rows(sqlite_path, "SELECT 1 FROM workers") == []


_INTERRUPTED_WORKER = """
import json, os, signal, sys, time
import cloudpickle
import drovek

queue = drovek.Queue(**json.loads(sys.argv[1]), workers=2, scheduler_poll_interval_ms=10)

def interrupt(*_):
    os.kill(os.getpid(), signal.SIGINT)

class Interrupting(drovek.Middleware):
    on_dead_letter = interrupt

# From a task the signal reaches the loop while it waits for results; from a
# listener or a hook, while the loop itself runs Python code.
if sys.argv[2] == "task":
    queue.task(name="interrupt")(interrupt)
else:
    queue.task(name="interrupt", max_retries=0)(lambda: 1 / 0)
    if sys.argv[2] == "listener":
        queue.on(drovek.EventType.JOB_DEAD, interrupt)
    else:
        queue.add_middleware(Interrupting())

# Dead at its first failure: a job enqueued by name has the queue's default
# retries, whose back-off would only delay the interrupt.
queue.enqueue("interrupt", cloudpickle.dumps(((), None)), max_retries=0)
try:
    queue.run_worker(worker_id="interrupted", drain_timeout_secs=30)
except KeyboardInterrupt:
    print("interrupted", flush=True)
late = queue.enqueue("interrupt", cloudpickle.dumps(((), None)))
# Every chance for a claimer that survived the interrupt to take the job.
time.sleep(1.0)
print(late.id, queue.get_job(late.id).status, flush=True)
"""


# Where the signal lands is the worker loop's concern; what is claimed after
# it, the backend's: one way in is enough for PostgreSQL and Redis.
@pytest.mark.parametrize("store, sent_from", [
    ("sqlite", "task"), ("sqlite", "listener"), ("sqlite", "hook"), ("postgres", "task"), ("redis", "task"),
], indirect=["store"])
def test_ctrl_c_ends_the_worker_and_nothing_is_claimed_after(store, tmp_path, sent_from):
    finished = subprocess.run(
        [sys.executable, "-P", "-c", _INTERRUPTED_WORKER, store.to_json(), sent_from],
        capture_output=True, text=True, timeout=60, env=child_env(), cwd=str(tmp_path), preexec_fn=sigint_at_default,
    )
    assert finished.returncode == 0, finished.stderr
    interrupted, late = finished.stdout.splitlines()
    assert interrupted == "interrupted"
    late_id, status = late.split()
    assert status == "pending"
    assert drovek.Queue(**store.options).get_job(late_id).started_at is None


@pytest.mark.parametrize(
    "queue_configs, newest_first",
    [
        ('{"default": {"dispatch_order": "lifo"}}', True),
        ('{"default": {"dispatch_order": "LIFO"}}', False),
        ('{"default": {"dispatch_order": "lifo"}} trailing', False),
        ('[{"default": {"dispatch_order": "lifo"}}]', False),
        (None, False),
    ],
)
def test_queue_configs_set_the_dispatch_order(store, queue_configs, newest_first):
    queue = new_queue(store, workers=1)
    order = []

    @queue.task(name="note")
    def note(n):
        order.append(n)

    jobs = [note.delay(n) for n in range(4)]
    with running_worker(queue, queue_configs=queue_configs):
        for job in jobs:
            wait_for_status(queue, job.id, "complete")
    # A claim on Redis takes its queue's due jobs in pending order only.
    newest_first = newest_first and store.backend != "redis"
    assert order == (sorted(order, reverse=True) if newest_first else sorted(order))
    assert sorted(order) == [0, 1, 2, 3]


def test_a_worker_runs_only_the_jobs_of_its_own_namespace(store):
    ran = []
    queues = {name: new_queue(store, **({"namespace": name} if name else {})) for name in ("", "tenant")}
    jobs = {}
    for name, queue in queues.items():
        task = queue.task(name="note")(lambda: ran.append(drovek.current_job().id))
        jobs[name] = task.delay()

    with running_worker(queues[""]):
        wait_for_status(queues[""], jobs[""].id, "complete")
        time.sleep(0.3)  # many polls: the tenant's job stays where it is
    assert ran == [jobs[""].id]
    assert queues["tenant"].get_job(jobs["tenant"].id).status == "pending"
    with running_worker(queues["tenant"]):
        wait_for_status(queues["tenant"], jobs["tenant"].id, "complete")
    assert ran == [jobs[""].id, jobs["tenant"].id]


# A store that refuses the registration: SQL without its table.
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_a_worker_that_cannot_register_does_not_start(store):
    queue = new_queue(store)
    # Without its table the registration fails: the worker cannot know that
    # no live process holds its id, so it takes no job.
    store.execute("DROP TABLE workers")

    @queue.task()
    def one():
        return 1

    job = one.delay()
    with pytest.raises(RuntimeError, match=r"^worker registration failed: "):
        queue.run_worker(worker_id="w")
    assert queue.get_job(job.id).status == "pending"


async def _one_later():
    return 1


# A coroutine task's job logs as a plain one's does.
@pytest.mark.parametrize("kind", ["plain", "coroutine"])
@pytest.mark.parametrize("level, expected", [(logging.INFO, 2), (logging.WARNING, 0)])
def test_task_records_follow_the_python_logger_level(sqlite_path, caplog, level, expected, kind):
    queue = new_queue(sqlite_path)
    one = queue.task(name="one")(_one_later if kind == "coroutine" else lambda: 1)

    job = one.delay()
    with caplog.at_level(level, logger="drovek.worker.task"):
        with running_worker(queue):
            wait_for_status(queue, job.id, "complete")
    messages = [r.getMessage() for r in caplog.records if r.name == "drovek.worker.task"]
    assert len(messages) == expected
    if expected:
        assert messages[0] == f"[drovek] Task one[{job.id}] received"
        assert re.fullmatch(rf"\[drovek\] Task one\[{job.id}\] succeeded in \d+\.\d{{3}}s", messages[1])


class _Kept(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_the_drovek_logger_governs_every_record_of_a_worker_its_pool_and_its_scheduler(sqlite_path):
    """A failing task logs from the pool, the worker loop and the result
    handler; all of them are children of "drovek", so that one level there
    silences them all or lets them all through."""
    queue = new_queue(sqlite_path)
    runs = []

    @queue.task(name="doomed", max_retries=1, retry_delays=[0])
    def doomed(n):
        runs.append(n)
        raise RuntimeError("never works")

    kept = _Kept()
    root, package = logging.getLogger(), logging.getLogger("drovek")
    root.addHandler(kept)
    try:
        package.setLevel(logging.DEBUG)
        loud = doomed.delay(1)
        with running_worker(queue):
            wait_for_status(queue, loud.id, "dead")
            wait_until(lambda: any(r.name == "drovek.scheduler.result_handler" for r in kept.records),
                       "the result handler's record")
        names = {record.name for record in kept.records}
        assert {"drovek.worker", "drovek.worker.task", "drovek.scheduler.result_handler"} <= names
        assert [name for name in names if name != "drovek" and not name.startswith("drovek.")] == []

        kept.records.clear()
        package.setLevel(logging.CRITICAL)
        quiet = doomed.delay(2)
        with running_worker(queue):
            wait_for_status(queue, quiet.id, "dead")
        # Records of other threads arrive through the bridge's delivery thread.
        time.sleep(0.5)
        assert [(record.name, record.getMessage()) for record in kept.records] == []
    finally:
        root.removeHandler(kept)
        package.setLevel(logging.NOTSET)
    assert runs == [1, 1, 2, 2]
    assert [queue.get_job(job.id).status for job in (loud, quiet)] == ["dead", "dead"]


def test_pool_set_up_failure_removes_the_registration(store, monkeypatch):
    from drovek.async_support import executor as executor_module

    registered = []

    def refuse(self):
        registered.extend(worker["worker_id"] for worker in queue.list_workers())
        raise OSError("no event loop today")

    monkeypatch.setattr(executor_module.AsyncTaskExecutor, "start", refuse)
    queue = new_queue(store)
    with pytest.raises(OSError, match="no event loop today"):
        queue.run_worker(worker_id="doomed")
    assert registered == ["doomed"]
    assert queue.list_workers() == []


def test_heartbeat_stamps_the_worker_row(store):
    queue = new_queue(store)
    with running_worker(queue, worker_id="beating"):
        wait_until(queue.list_workers, "the worker row")
        # Back-dating the stamp lets a new one show.
        store.set_worker("beating", last_heartbeat=0)
        assert queue.worker_heartbeat("beating", resource_health='{"cpu": 1}') == []
        [worker] = queue.list_workers()
    assert worker["last_heartbeat"] > 0 and worker["resource_health"] == '{"cpu": 1}'


def test_package_beats_for_its_running_worker(store, monkeypatch):
    monkeypatch.setattr(drovek.queue, "_HEARTBEAT_SECONDS", 0.05)
    queue = new_queue(store)

    def beats():
        return [worker["last_heartbeat"] for worker in queue.list_workers() if worker["worker_id"] == "beaten"]

    with running_worker(queue, worker_id="beaten"):
        wait_until(beats, "the worker row")
        # Back-dating the stamp lets a new one show. A second back, not to 0:
        # a stamp past the liveness window lets a maintenance tick of the
        # worker's own reap the row before the next beat.
        stamp = int(time.time() * 1000) - 1000
        store.set_worker("beaten", last_heartbeat=stamp)
        wait_until(lambda: beats()[0] > stamp, "a heartbeat from the package")


# The channel is the worker's; PostgreSQL and Redis need only the mixed case
# to show that the outcomes they finally take are all stored.
@pytest.mark.parametrize("store, kinds", [
    ("sqlite", ["sync"]), ("sqlite", ["coroutine"]), ("sqlite", ["sync", "coroutine"]),
    ("postgres", ["sync", "coroutine"]), ("redis", ["sync", "coroutine"]),
], indirect=["store"])
def test_no_result_is_lost_while_the_result_channel_is_full(store, kinds):
    # One thread gives a result channel of two. The listener holds the loop
    # that drains it for a while, so the quick jobs behind the trigger fill
    # the channel and their senders wait for room.
    queue = new_queue(store, workers=1)
    queue.on(drovek.EventType.JOB_DEAD, lambda kind, data: time.sleep(0.3))

    @queue.task(name="trigger", max_retries=0)
    def trigger():
        raise RuntimeError("hold the loop")

    @queue.task(name="sync")
    def plain(n):
        return ("sync", n)

    @queue.task(name="coroutine")
    async def coroutine(n):
        return ("coroutine", n)

    first = trigger.delay()
    calls = [(kinds[n % len(kinds)], n) for n in range(300)]
    jobs = queue.enqueue_batch([kind for kind, _ in calls], [cloudpickle.dumps(((n,), None)) for _, n in calls])
    with running_worker(queue):
        wait_for_status(queue, first.id, "dead")
        stored = [wait_for_status(queue, job.id, "complete") for job in jobs]
    assert [queue.result(job.id) for job in stored] == calls


# Threads are the worker's, whichever store feeds them.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_sync_jobs_run_on_no_more_threads_than_the_worker_has(store):
    queue = new_queue(store, workers=2)

    @queue.task(name="where")
    def where(n):
        return threading.get_ident()

    jobs = where.map([(n,) for n in range(500)])
    with running_worker(queue):
        stored = [wait_for_status(queue, job.id, "complete") for job in jobs]
    assert len({queue.result(job.id) for job in stored}) <= 2


def test_worker_returns_while_finished_jobs_wait_for_a_full_result_channel(store):
    # One thread and a result channel of two: while the listener below holds
    # the loop, finished jobs fill the channel and the next one waits to send.
    queue = new_queue(store, workers=1)

    def stop_and_stall(kind, data):
        queue.request_shutdown()
        time.sleep(1.0)

    queue.on(drovek.EventType.JOB_DEAD, stop_and_stall)

    @queue.task(name="trigger", max_retries=0)
    def trigger():
        raise RuntimeError("stop now")

    @queue.task(name="quick")
    def quick(n):
        return n

    trigger.delay()
    quick.map([(n,) for n in range(8)])
    thread = threading.Thread(target=queue.run_worker, kwargs={"drain_timeout_secs": 0}, daemon=True)
    thread.start()
    thread.join(DEADLINE_SECONDS)
    assert not thread.is_alive(), "run_worker did not return"


_WITHOUT_THE_PACKAGE_QUEUE = """
import sys, threading, time
import cloudpickle
from drovek import _drovek

queue = _drovek.PyQueue(db_path=sys.argv[1], workers=1, scheduler_poll_interval_ms=10)
registry = {"pair": lambda: (1, 2), "empty": lambda: ()}
jobs = [queue.enqueue(name, cloudpickle.dumps(((), None))) for name in registry]
worker = threading.Thread(target=queue.run_worker, args=(registry, [_drovek.PyTaskConfig(n) for n in registry]))
worker.start()
end = time.monotonic() + 30
while time.monotonic() < end and any(queue.get_job(job.id).status != "complete" for job in jobs):
    time.sleep(0.02)
queue.request_shutdown()
worker.join()
print([cloudpickle.loads(bytes(queue.get_job(job.id).result_bytes)) for job in jobs])
"""


def test_a_tuple_returned_without_the_package_queue_is_stored_whole(sqlite_path):
    # Without a package queue the core pickles the value itself: a tuple is
    # one value, not the arguments of the call.
    finished = subprocess.run([sys.executable, "-P", "-c", _WITHOUT_THE_PACKAGE_QUEUE, sqlite_path],
                              capture_output=True, text=True, timeout=60, env=child_env(),
                              cwd=os.path.dirname(sqlite_path))
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "[(1, 2), ()]"


_LIBRARIES_BY_BACKEND = """
import json, sys, threading, time
import drovek

def libpq_mapped():
    with open("/proc/self/maps") as maps:
        return "libpq" in maps.read()

queue = drovek.Queue(db_path=sys.argv[1], workers=2, scheduler_poll_interval_ms=10)
jobs = queue.task(name="double")(lambda n: 2 * n).map([(n,) for n in range(5)])
worker = threading.Thread(target=queue.run_worker)
worker.start()
end = time.monotonic() + 30
while time.monotonic() < end and any(queue.get_job(job.id).status != "complete" for job in jobs):
    time.sleep(0.02)
queue.request_shutdown()
worker.join()
print([queue.result(job.id) for job in jobs], libpq_mapped())
drovek.Queue(**json.loads(sys.argv[2]))
print(libpq_mapped())
"""


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_sqlite_queue_and_its_worker_never_load_libpq(store, tmp_path):
    finished = subprocess.run(
        [sys.executable, "-P", "-c", _LIBRARIES_BY_BACKEND, str(tmp_path / "queue.db"), store.to_json()],
        capture_output=True, text=True, timeout=60, env=child_env(), cwd=str(tmp_path),
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == ["[0, 2, 4, 6, 8] False", "True"]
