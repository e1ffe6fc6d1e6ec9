"""A child forked while another thread of its parent makes the parent's first
enqueue, beside a running worker, makes its own first enqueue and ends, on
each backend: nothing that the enqueue builds on its first use is copied
into the child half-made, for the child to wait on for ever.

The race is run many times over, each in a fresh interpreter (a first use
happens once per process), in a session of its own so that whatever hangs
is killed with everything it forked."""

import json
import os
import signal
import subprocess
import sys

import pytest

from test_worker_support import DEADLINE_SECONDS, child_env, new_queue

INTERPRETERS, CHILDREN = 12, 20

# Opens the queue and starts a worker on a thread (serving a queue that
# nothing is enqueued to, so it only claims); then one thread makes the
# process's first enqueue while the main thread forks CHILDREN children,
# each of which makes its own first enqueue and ends. Every child is waited
# for until a shared deadline; one still running then is killed and
# reported as hung.
_RACE = r"""
import json, os, sys, threading, time
import drovek
from test_worker_support import exit_statuses

options, children, deadline_seconds = json.loads(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
queue = drovek.Queue(**options)
threading.Thread(target=queue.run_worker, kwargs={"queues": ["idle"]}, daemon=True).start()

def enqueue():
    queue.enqueue("app.job", b"", queue="landed")

first = threading.Thread(target=enqueue)
first.start()
pids = []
for _ in range(children):
    pid = os.fork()
    if pid == 0:
        try:
            enqueue()
        except BaseException as error:
            print(f"child {os.getpid()}: {error!r}", file=sys.stderr, flush=True)
            os._exit(1)
        os._exit(0)
    pids.append(pid)
first.join()

print(json.dumps(exit_statuses(pids, time.monotonic() + deadline_seconds)), flush=True)
# The worker's thread is left to the process's end: only the race is tested.
os._exit(0)
"""


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"], indirect=True)
def test_children_forked_during_the_first_enqueue_make_their_own_and_end(store, tmp_path):
    hung = []
    for run in range(INTERPRETERS):
        process = subprocess.Popen(
            [sys.executable, "-P", "-c", _RACE, store.to_json(), str(CHILDREN), str(DEADLINE_SECONDS)],
            cwd=str(tmp_path), env=child_env(), text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        try:
            out, errors = process.communicate(timeout=4 * DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            pytest.fail(f"interpreter {run} hung and was killed")
        assert process.returncode == 0, errors
        exits = json.loads(out.splitlines()[-1])
        assert all(code in (0, "hung") for code in exits), errors
        hung.append(exits.count("hung"))
    assert hung == [0] * INTERPRETERS, "children stuck in their first enqueue, per interpreter"
    # Every enqueue landed: the parent's first one and each child's.
    assert new_queue(store).count_pending_by_queue("landed") == INTERPRETERS * (CHILDREN + 1)
