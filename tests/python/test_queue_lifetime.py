"""A queue's lifetime in an application's process: dropped, it closes its
store at once; a process out of file descriptors is told so; a queue is
never sent to another process. Each check runs in a child interpreter of
its own, whose open files and threads are its alone."""

import json
import pickle
import subprocess
import sys

import pytest

import drovek
from test_worker_support import DEADLINE_SECONDS, child_env

# Opens a queue with a task, enqueues, runs a worker once and drops it all,
# then does the same without the worker `DROPS` times, with the cycle
# collector off: what the queue holds must go as its last reference does.
# Prints the open files and threads before the first queue, after the
# worker's, and at the peak of the drops; it stops early, printing what it
# reached, once files pile up (a leak must not take a shared server's
# connections).
_DROPS = """
import gc, json, os, sys, threading
gc.disable()
import drovek

options = json.loads(sys.argv[1])
DROPS = 1000


# Python threads seen running. One that has ended can still be listed as a
# thread of the process for a moment: join() returns once its interpreter
# state is gone, and the thread then unwinds and exits. On a loaded machine
# the count may come in between; such a thread runs nothing of ours.
python_threads = set()


# Whether the thread `task` still runs: not one of the ended Python threads,
# nor one the kernel is tearing down (PF_EXITING: pthread_join returns once
# the thread has let go of its memory, before it leaves the list).
def running(task):
    if any(thread.native_id == int(task) and not thread.is_alive() for thread in python_threads):
        return False
    try:
        with open(f"/proc/self/task/{task}/stat") as stat:
            flags = int(stat.read().rsplit(")", 1)[1].split()[6])
    except (FileNotFoundError, ProcessLookupError):
        return False
    return not flags & 0x4


def counts():
    return len(os.listdir("/proc/self/fd")), sum(map(running, os.listdir("/proc/self/task")))


def open_with_task():
    queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=10)

    @queue.task
    def noop():
        return 1

    return queue, noop


# The package's log bridge and its thread stay for the process; the thread
# starts with the first record that a thread without the interpreter lock
# logs, as the pools' do.
drovek.log_config.configure()
drovek._drovek._emit_core_log_for_tests("debug", "drovek::lifetime", "the bridge's thread starts", True)
before = counts()

queue, noop = open_with_task()
job = noop.delay()
worker = threading.Thread(target=queue.run_worker)
worker.start()
while queue.get_job(job.id).status != "complete":
    worker.join(0.05)
# The worker's own threads run until its shutdown.
python_threads.update(threading.enumerate())
queue.request_shutdown()
worker.join()
del queue, noop, job, worker
after_worker = counts()

peak = list(before)
for _ in range(DROPS):
    queue, noop = open_with_task()
    noop.delay()
    del queue, noop
    peak = [max(held, now) for held, now in zip(peak, counts())]
    if peak[0] > before[0] + 20:
        break
print(json.dumps({"before": before, "after_worker": after_worker, "peak": peak, "after": counts()}))
"""


def test_a_dropped_queue_with_tasks_closes_its_store_at_once(store):
    done = subprocess.run([sys.executable, "-P", "-c", _DROPS, json.dumps(store.options)], env=child_env(),
                          capture_output=True, text=True, timeout=20 * DEADLINE_SECONDS)
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout)
    # Files and threads as before the first queue: none is left open by a
    # queue that ran a worker, nor by a thousand dropped ones.
    assert counts["after_worker"] == counts["before"], counts
    assert counts["after"] == counts["before"], counts
    # A queue that kept its connections until the cycle collector ran piled
    # up one file or thread per drop; the peak allows for a thread of the
    # process (not a queue's) that a loaded machine caught mid-way.
    assert counts["peak"][0] <= counts["before"][0] + 2 and counts["peak"][1] <= counts["before"][1] + 2, counts


# Opens a queue, then lowers the limit of open files to what the process
# holds, and opens more until one fails: prints its type and message.
_SHORT_OF_DESCRIPTORS = """
import json, os, resource, sys
import drovek

options = json.loads(sys.argv[1])
held = [drovek.Queue(**options)]
in_use = len(os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    for _ in range(20):
        held.append(drovek.Queue(**options))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error), in_use + 1]))
"""


def test_an_open_short_of_file_descriptors_says_so(store):
    done = subprocess.run([sys.executable, "-P", "-c", _SHORT_OF_DESCRIPTORS, json.dumps(store.options)],
                          env=child_env(), capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout, "every open succeeded under the lowered limit"
    kind, message, limit = json.loads(done.stdout)
    assert kind == "StoreOpenError", message
    assert message.startswith("could not open ")
    assert message.endswith(f": Too many open files; this process has no file descriptor left: it holds as many "
                            f"open files and connections as its limit allows ({limit}, RLIMIT_NOFILE)"), message


def test_a_queue_is_not_pickled(sqlite_path):
    queue = drovek.Queue(db_path=sqlite_path)
    with pytest.raises(TypeError) as refused:
        pickle.dumps(queue)
    assert str(refused.value) == ("a drovek.Queue is not sent to another process: each process opens its own "
                                  "Queue, as at the import of the module that declares its tasks")
