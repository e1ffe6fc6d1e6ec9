"""A child forked while another thread of its parent is inside SQLite uses a
SQLite queue as any child does. The library is the process's one SQLite, which
Python's sqlite3 module shares: an application's thread that is inside it
at the fork may hold one of its process-wide locks (its allocator's is
taken at every allocation), and a child that inherited it held would wait
for it at its first use of the queue for good.

Each child enqueues one job and ends; it is waited for up to a generous
bound, and one still running then is killed and counted as hung."""

import json
import os
import subprocess

import pytest

from test_worker_support import DEADLINE_SECONDS, new_queue, run_bounded

# SQLite's process-wide locks, by their numbers in sqlite3.h, that a first
# use of a queue in a child takes: the allocator's, the main one (the file
# system's lookup), the file list's, and the page memory's.
_LOCKS = {"allocator": 3, "main": 2, "file list": 11, "page memory": 7}

# A thread of C code holds one lock, as a thread inside SQLite would, and
# lets it go a moment later without needing the interpreter: a Python thread
# could not, since the fork is made holding the interpreter's lock.
_HOLDER = r"""
#include <pthread.h>
#include <sched.h>
#include <time.h>
typedef struct sqlite3_mutex sqlite3_mutex;
sqlite3_mutex* sqlite3_mutex_alloc(int);
void sqlite3_mutex_enter(sqlite3_mutex*);
void sqlite3_mutex_leave(sqlite3_mutex*);
static sqlite3_mutex* lock;
static volatile int held;
static void* hold(void* unused) {
  struct timespec moment = {0, 300 * 1000 * 1000};
  sqlite3_mutex_enter(lock);
  held = 1;
  nanosleep(&moment, 0);
  sqlite3_mutex_leave(lock);
  return unused;
}
void hold_a_moment(int number) {
  pthread_t thread;
  lock = sqlite3_mutex_alloc(number);
  pthread_create(&thread, 0, hold, 0);
  pthread_detach(thread);
  while (!held) sched_yield();
}
"""

_FORK_WHILE_A_LOCK_IS_HELD = r"""
import ctypes, json, os, sys, time
import drovek
from test_worker_support import exit_statuses

options, holder = json.loads(sys.argv[1]), sys.argv[2]
lock_number, deadline_seconds = int(sys.argv[3]), float(sys.argv[4])
queue = drovek.Queue(**options)

@queue.task(name="count")
def count():
    pass

count.enqueue(queue="parent")
ctypes.CDLL(holder).hold_a_moment(lock_number)
pid = os.fork()
if pid == 0:
    count.enqueue(queue="child")
    os._exit(0)
print(json.dumps(exit_statuses([pid], time.monotonic() + deadline_seconds)), flush=True)
"""


@pytest.fixture(scope="module")
def holder(tmp_path_factory):
    """The lock holder, built against the process's SQLite."""
    directory = tmp_path_factory.mktemp("holder")
    (directory / "holder.c").write_text(_HOLDER)
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-o", "holder.so", "holder.c",
                    "-l:libsqlite3.so.0", "-lpthread"], cwd=directory, check=True)
    return str(directory / "holder.so")


# Threads of the application work a database of their own through Python's
# sqlite3 module all along, while the main thread forks children that each
# enqueue once.
_FORK_BESIDE_SQLITE3_USERS = r"""
import json, os, sqlite3, sys, threading, time
import drovek
from test_worker_support import exit_statuses

options, children, deadline_seconds = json.loads(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
queue = drovek.Queue(**options)

@queue.task(name="count")
def count():
    pass

count.enqueue(queue="parent")
stop = threading.Event()

def use_sqlite3(n):
    db = sqlite3.connect(f"app-{n}.db", check_same_thread=False)
    db.execute("CREATE TABLE IF NOT EXISTS notes (note TEXT)")
    while not stop.wait(0.0002):
        db.execute("INSERT INTO notes VALUES (?)", ("x" * 200,))
        db.execute("SELECT count(*) FROM notes").fetchone()
        db.commit()

for n in range(3):
    threading.Thread(target=use_sqlite3, args=(n,), daemon=True).start()
time.sleep(0.2)
statuses = []
for _ in range(children):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        count.enqueue(queue="child")
        os._exit(0)
    statuses += exit_statuses([pid], time.monotonic() + deadline_seconds)
print(json.dumps(statuses), flush=True)
os._exit(0)
"""

CHILDREN = 40


@pytest.mark.parametrize("lock", list(_LOCKS))
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_child_forked_while_a_thread_holds_a_lock_of_sqlite_uses_the_queue(store, tmp_path, holder, lock):
    code, out, errors = run_bounded([_FORK_WHILE_A_LOCK_IS_HELD, store.to_json(), holder, str(_LOCKS[lock]),
                                     str(DEADLINE_SECONDS)], str(tmp_path))
    assert code == 0, errors
    assert json.loads(out.splitlines()[-1]) == [0], errors
    assert new_queue(store).count_pending_by_queue("child") == 1


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_children_forked_beside_threads_using_sqlite3_use_the_queue(store, tmp_path):
    code, out, errors = run_bounded([_FORK_BESIDE_SQLITE3_USERS, store.to_json(), str(CHILDREN),
                                     str(DEADLINE_SECONDS)], str(tmp_path))
    assert code == 0, errors
    assert json.loads(out.splitlines()[-1]) == [0] * CHILDREN, errors
    assert new_queue(store).count_pending_by_queue("child") == CHILDREN
