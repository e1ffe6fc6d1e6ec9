"""An event loop that runs coroutine jobs, in a process one of them forked.

A job's code may fork inside a step that the loop drives rather than the
job's own await (a task it created, a gather), and the child holds a copy of
the loop in the middle of that step. Left as it is, the copy goes on with
the step's batch and then with every other job's coroutines, and selects on
the descriptors it shares with the parent: its epoll set, its self-pipe and
its sockets, whose data it would steal (a change to that epoll set is the
parent's change too). So right after such a fork the child confines the loop
to the forking job, the one whose context the step runs in (a task copies
the context of the code that creates it, and the worker gives each job its
own): the loop runs the job's ready callbacks alone and never selects again.
A bare yield resumes; a timer, a descriptor or an executor call raises
RuntimeError in the code that asks for it; and once none of the job's code is
ready, the job's code waits for what only the worker's loop would bring, and
the child ends. The job's own coroutine, once resumed there, is driven by
`drovek.task_forks.awaited`, which ends the child with its status.

The hook runs in every process forked beside such a loop, a child that
`subprocess` forks only to run a `preexec_fn` and exec included, and nothing
of the parent's is released there: a task that only a ready callback, a
timer or a descriptor's wake-up holds (one left running by its job) would
be destroyed, its coroutine closed, its `finally` run in the child and its
destruction logged to the worker's log. So what the loop sets aside is kept
for the process's life, which ends by os._exit or an exec, and what existed
at the fork is out of the child's collections, the parent's garbage
included, which the parent finalizes.

Nothing of this runs on a loop that never forks: a loop is only noted, by
thread, while it runs jobs, and read at a fork.
"""

import contextlib
import functools
import gc
import os
import selectors
import threading

from drovek import context, task_forks

_LOOP_REFUSED = task_forks.LOOP_REFUSED
_STUCK = (_LOOP_REFUSED + ": the task's code in this process waits for what only that loop would bring, and "
          "nothing else of it can run")

# The loops running jobs in this process, by the thread that runs each.
_job_loops = {}

# In a process forked beside such a loop, what the confinement set aside of
# the parent's, kept for the process's whole life.
_kept = []

# A fork beside a loop running jobs holds the collector from before it until
# the child has frozen what it was given: a collection there in between
# would finalize the parent's garbage, other jobs' tasks among it, once more.
# Forks from several threads at once share one hold.
_collector_lock = threading.Lock()
_collector_holds = 0
_collector_was_enabled = False
_this_thread = threading.local()


def run(coroutine, task):
    """Runs `coroutine`, the job of the task function `task`, on a new event
    loop of this thread, as asyncio.run does."""
    import asyncio

    with asyncio.Runner() as runner, running_jobs(runner.get_loop(), task):
        return runner.run(coroutine)


@contextlib.contextmanager
def running_jobs(loop, task=None):
    """Notes `loop` as running coroutine jobs on this thread for the block,
    which runs it. In a process that a job (of the task function `task`,
    when only one job runs there) forked, whatever ends the block there (a
    SystemExit raised in a task of the job's, the loop stopped) ends the
    process, before any clean-up by the loop's owner resumes what the job's
    code no longer owns."""
    thread = threading.get_ident()
    pid = os.getpid()
    _job_loops[thread] = loop
    try:
        yield
    except BaseException as error:
        if os.getpid() != pid:
            task_forks.leave(error, task)
        raise
    finally:
        _job_loops.pop(thread, None)
    if os.getpid() != pid:
        task_forks.leave(RuntimeError(_STUCK), task)


def _hold_collector():
    global _collector_holds, _collector_was_enabled
    if not _job_loops:
        return
    with _collector_lock:
        if _collector_holds == 0:
            _collector_was_enabled = gc.isenabled()
            gc.disable()
        _collector_holds += 1
    _this_thread.holds_collector = True


def _release_collector():
    global _collector_holds
    if not getattr(_this_thread, "holds_collector", False):
        return
    _this_thread.holds_collector = False
    with _collector_lock:
        _collector_holds -= 1
        if _collector_holds == 0 and _collector_was_enabled:
            gc.enable()


def _confine_after_fork():
    global _job_loops, _collector_lock, _collector_holds
    _this_thread.holds_collector = False
    if _collector_holds:
        # Whatever existed at the fork is the parent's, garbage included:
        # the child's collections leave it alone, and collect what the
        # child makes.
        gc.freeze()
        # Another thread may have been forking too, or holding the lock.
        _collector_lock = threading.Lock()
        _collector_holds = 0
        if _collector_was_enabled:
            gc.enable()
    if not _job_loops:
        return
    # The other threads, and the loops they ran, are the parent's.
    loops, _job_loops = _job_loops, {}
    _kept.append(loops)
    loop = loops.get(threading.get_ident())
    if loop is not None:
        _job_loops[threading.get_ident()] = loop
        _confine(loop, context._current_job.get())


os.register_at_fork(before=_hold_collector, after_in_parent=_release_collector, after_in_child=_confine_after_fork)


def _confine(loop, job):
    import asyncio

    # Python 3.11 sees no running loop in a forked process: the job's code
    # would meet "no running event loop" where it asks for one.
    asyncio.events._set_running_loop(loop)
    # The batch under way goes on after the forking step, popping as many
    # handles as it held: what it holds of other jobs (or of the worker's,
    # with no job at all) gives way to a cancelled handle of the child's.
    ready = loop._ready
    batch = list(ready)
    _kept.append(batch)
    skipped = asyncio.Handle(_nothing, (), loop)
    skipped.cancel()
    ready.clear()
    ready.extend(handle if _is_jobs(handle, job) else skipped for handle in batch)
    _kept.append(loop._scheduled)
    loop._scheduled = []
    loop._timer_cancelled_count = 0
    # The parent's selector stays untouched: an unregistering from here
    # would take a descriptor out of the parent's own epoll set. What it
    # holds (other jobs' transports and their waiters) is kept as it is.
    _kept.append(loop._selector)
    loop._selector = _NoSelector()
    loop._run_once = functools.partial(_run_job_once, loop, job)
    # The self-pipe is the parent's too: a wake-up written here wakes it.
    loop._write_to_self = _nothing
    # Waits that only a select would end: a timer (the loop no longer keeps
    # time), and an executor thread's answer.
    loop.call_at = _refused
    loop.run_in_executor = _refused


def _is_jobs(handle, job):
    return job is not None and handle._context.get(context._current_job) is job


# The loop's iteration in the child: the job's ready callbacks, no select.
# With none, nothing in this process will ever make one ready.
def _run_job_once(loop, job):
    ready = loop._ready
    ran = False
    for _ in range(len(ready)):
        handle = ready.popleft()
        if not _is_jobs(handle, job):
            _kept.append(handle)
        elif not handle._cancelled:
            ran = True
            handle._run()
    if not ran:
        task_forks.leave(RuntimeError(_STUCK))


def _nothing():
    pass


def _refused(*args, **kwargs):
    raise RuntimeError(_LOOP_REFUSED)


class _NoSelector(selectors.BaseSelector):
    """Holds no descriptor and takes none."""

    def register(self, fileobj, events, data=None):
        raise RuntimeError(_LOOP_REFUSED)

    def unregister(self, fileobj):
        raise KeyError(fileobj)

    def select(self, timeout=None):
        return []

    def get_map(self):
        return {}
