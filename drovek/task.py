"""A registered task: callable like its function, and able to enqueue itself."""

import functools
import inspect
import pickle

from drovek.payload import call_payload


def default_task_name(function):
    return f"{function.__module__}.{function.__qualname__}"


class Task:
    """A function registered with ``@queue.task``: calling it runs the
    function here and now, ``delay(*args, **kwargs)`` enqueues a job that a
    worker runs, ``enqueue(args, kwargs, **options)`` does so with options
    of this one job (``delay_seconds``, ``priority``, ``depends_on``, ...),
    and ``map(calls)`` enqueues one job per call in one transaction.

    ``name`` is the name its jobs carry (by default the function's module
    and qualified name) and ``function`` the function itself. The settings
    it was declared with (retries, ``retry_delays``, time-out, ...) apply to
    every job of the task.

    Pickled, a task goes by reference, its module and name: the process
    that unpickles it imports the module and gets the task declared there,
    on that process's own queue.
    """

    def __init__(self, queue, function, name, defaults):
        # The function's name, docstring, module and signature stay its own
        # (help, inspect, documentation tools); its attributes are not copied,
        # so none can hide the task's own.
        functools.update_wrapper(self, function, updated=())
        # The native queue alone, not the package's: the package's queue
        # holds its tasks, and a task holding it back would keep a dropped
        # queue, and its store, open until the cycle collector ran.
        self._store = queue._inner
        self.function = function
        self.name = name
        # Enqueue options the task was declared with (queue, priority, ...).
        self._defaults = defaults
        # The worker sends coroutine functions to its asynchronous executor.
        self._drovek_is_async = inspect.iscoroutinefunction(function)

    def __call__(self, *args, **kwargs):
        return self.function(*args, **kwargs)

    def __repr__(self):
        return f"<Task {self.name}>"

    def __reduce__(self):
        # Sent by reference, as its function would be: the receiving process
        # imports the module and takes the task its own queue declared there.
        if not hasattr(self, "__qualname__"):
            raise pickle.PicklingError(f"cannot pickle {self!r}: a task is sent by its module and name, and its "
                                       f"function {self.function!r} has no name to import it by")
        return self.__qualname__

    def delay(self, *args, **kwargs):
        """Enqueues one call with the task's default options."""
        return self.enqueue(args=args, kwargs=kwargs)

    def enqueue(self, args=(), kwargs=None, **options):
        """Enqueues one call; ``options`` are those of ``PyQueue.enqueue`` (delay_seconds, priority, ...)."""
        merged = {**self._defaults, **{key: value for key, value in options.items() if value is not None}}
        return self._store.enqueue(self.name, call_payload(args, kwargs), **merged)

    def map(self, calls):
        """Enqueues one job per element of ``calls`` (each an args tuple) in a single transaction."""
        payloads = [call_payload(call) for call in calls]
        names = [self.name] * len(payloads)
        options = {}
        if "queue" in self._defaults:
            options["queues"] = [self._defaults["queue"]] * len(payloads)
        if "priority" in self._defaults:
            options["priorities"] = [self._defaults["priority"]] * len(payloads)
        if "max_retries" in self._defaults:
            options["max_retries_list"] = [self._defaults["max_retries"]] * len(payloads)
        if "timeout" in self._defaults:
            options["timeouts"] = [self._defaults["timeout"]] * len(payloads)
        return self._store.enqueue_batch(names, payloads, **options)
