"""A process that a task forks is the task's, never a worker's.

A task may call ``os.fork()``. The child holds a copy of the thread that ran
the task, and of the loop or job loop around it: left to go on there, it
would take the pool's next job, run it beside the worker, report an outcome
for a job it never owned, and then wait for good for work that no longer
comes. So once the task's code returns in such a process, the pool calls
`leave`, which ends the process as a forked Python program ends; and a
coroutine's steps in such a process are driven by `awaited`, never by the
worker's event loop. A fork in another task of the job's (one it created, a
gather) comes in a step that the loop drives: there the loop goes on with
the job's own tasks alone (`drovek.async_support.forked_loop`) until the
job's coroutine is resumed and `awaited` takes it over.
"""

import contextlib
import os
import signal
import sys
import traceback
import types

from drovek.task_errors import from_task_frame


def leave(error=None, task=None):
    """Ends this process, forked inside `task`, now that the task's code has
    returned in it: with 0 for a return, the code of a `SystemExit` as
    Python would, and 1 for any other exception, whose traceback (from the
    task's own frames on) goes to standard error. A KeyboardInterrupt's
    traceback is printed too, and the process then ends by SIGINT, as a
    Python program interrupted so ends, so that whoever waits for it reads
    that it was interrupted. Nothing of the worker's runs on the way out:
    its atexit hooks, its threads' joins and its stores' closing all belong
    to the worker's process."""
    status = 0
    try:
        if isinstance(error, SystemExit):
            status = _exit_status(error.code)
        elif error is not None:
            status = 1
            traceback.print_exception(type(error), error, from_task_frame(task, error.__traceback__))
    finally:
        flush_standard_streams()
        if isinstance(error, KeyboardInterrupt):
            _end_by_sigint()
        os._exit(status)


def flush_standard_streams():
    """What the process wrote to standard output and error goes out before
    it ends with os._exit, which flushes nothing."""
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        # A closed or broken stream must not change how the process ends.
        except Exception:  # noqa: BLE001, S112
            continue


def _end_by_sigint():
    # Where the signal cannot end the process (off the main thread its
    # action cannot be set, or the task blocked it), the status a shell
    # gives a process ended by SIGINT stands in for it.
    with contextlib.suppress(ValueError):
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    os._exit(128 + signal.SIGINT)


def _exit_status(code):
    # As the interpreter reads sys.exit's argument.
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


# Forks this process has been through, counted in each child: a count that
# changed under a coroutine's step says the step forked, for the cost of
# reading a global.
_forks = 0


def _count_fork():
    global _forks
    _forks += 1


os.register_at_fork(after_in_child=_count_fork)

LOOP_REFUSED = "a forked child of a coroutine task cannot await on the worker's event loop"


@types.coroutine
def awaited(awaitable, task=None):
    """Awaits `awaitable`, passing each step's wait on to the event loop, and
    in a process that the coroutine forked drives it here to its end, then
    `leave`s: that process must never resume the loop, whose other tasks are
    the worker's. There a bare yield (``await asyncio.sleep(0)``) resumes at
    once, and any other wait raises RuntimeError in the coroutine."""
    coroutine = awaitable.__await__()
    forks = _forks
    send, throw = None, None
    while True:
        try:
            if throw is None:
                step = coroutine.send(send)
            else:
                step = coroutine.throw(throw)
        except StopIteration as returned:
            if _forks != forks:
                leave(None, task)
            return returned.value
        except BaseException as error:
            if _forks != forks:
                leave(error, task)
            raise
        send, throw = None, None
        if _forks != forks:
            if step is not None:
                throw = RuntimeError(LOOP_REFUSED)
            continue
        try:
            send = yield step
        except GeneratorExit:
            coroutine.close()
            raise
        except BaseException as error:  # noqa: BLE001 - a cancellation, or what the loop throws in, is the coroutine's
            throw = error
