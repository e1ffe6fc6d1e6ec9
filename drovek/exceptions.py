"""Exceptions a task may raise, or meet, that steer its job's outcome."""


class TaskCancelledError(Exception):
    """Raised by a task to end its job as cancelled instead of failed."""


class TaskTimeoutError(BaseException):
    """Raised inside a synchronous task whose job has run past its time-out.

    The worker raises it in the thread running the task, at the next Python
    instruction after the deadline (a call blocked in C, such as
    ``time.sleep``, returns first). The job then fails as timed out and is
    retried or dead-lettered by its ``max_retries``. A task that catches it
    and returns a value has succeeded after all.

    It derives from BaseException, like KeyboardInterrupt, so that the
    ``except Exception`` blocks common in task code do not swallow it and
    keep running past the deadline. Coroutine tasks are cancelled instead:
    they meet ``asyncio.CancelledError``.
    """


class WorkerStoppedError(BaseException):
    """Raised inside a synchronous task still running when its worker stops
    for good while the process lives on: the worker ran on a thread of an
    application whose interpreter is ending, and the drain window has passed.

    The worker raises it in the thread running the task, as a time-out
    does: at the task's next Python instruction. Once the task has left,
    its job goes back to the queue without using a retry, and nothing is
    stored for this try. A task that catches it and returns a value has
    succeeded. A call blocked in C (``time.sleep``, a socket read) returns
    first; a task still inside one when the worker stops waiting for it
    keeps its job, which recovery elsewhere takes up once the worker's
    heartbeat is stale, as for a worker that was killed.

    It derives from BaseException, like TaskTimeoutError, so that the
    ``except Exception`` blocks common in task code do not swallow it.
    """
