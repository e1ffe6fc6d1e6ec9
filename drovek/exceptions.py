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
