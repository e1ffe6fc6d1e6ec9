"""A registered task: callable like its function, and able to enqueue itself."""

import functools
import inspect
import pickle

from drovek.payload import call_payload


def default_task_name(function):
    module = function.__module__
    # A spawn or forkserver child imports the script that started it as
    # __mp_main__, so that the script's main block stays out of it. A task of
    # the script unpickled there is still the script's task, and its jobs must
    # carry the name that the script's own worker knows.
    if module == "__mp_main__":
        module = "__main__"
    return f"{module}.{function.__qualname__}"


def _call_signature(function):
    """The signature of the call the worker makes, that of ``function``
    itself; None where Python cannot read one. A wrapper made with
    ``functools.wraps`` is not looked through: the wrapper is what the worker
    calls, and it may supply arguments of the inner function itself."""
    try:
        return inspect.signature(function, follow_wrapped=False)
    except (TypeError, ValueError):
        return None


def _positional_counts(signature):
    """The fewest and most positional arguments with which a call without
    keywords binds to ``signature``, or None when no such call does (a
    required keyword-only parameter)."""
    fewest, most = 0, 0
    for parameter in signature.parameters.values():
        if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD):
            most += 1
            if parameter.default is parameter.empty:
                fewest = most
        elif parameter.kind is parameter.VAR_POSITIONAL:
            most = float("inf")
        elif parameter.kind is parameter.KEYWORD_ONLY and parameter.default is parameter.empty:
            return None
    return fewest, most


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
        # Read once, here: every enqueue checks its call against them, and a
        # value built lazily would take a lock at its first use, which a fork
        # could copy held.
        self._signature = _call_signature(function)
        self._positional_calls = None if self._signature is None else _positional_counts(self._signature)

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
        """Enqueues one call with the task's default options. A call that
        does not fit the function's signature raises its TypeError, and so
        does an argument that cannot be pickled: nothing is stored."""
        return self.enqueue(args=args, kwargs=kwargs)

    def enqueue(self, args=(), kwargs=None, **options):
        """Enqueues one call; ``options`` are those of ``PyQueue.enqueue`` (delay_seconds, priority, ...).
        The call is checked as ``delay`` checks it."""
        merged = {**self._defaults, **{key: value for key, value in options.items() if value is not None}}
        return self._store.enqueue(self.name, self._payload(args, kwargs), **merged)

    def map(self, calls):
        """Enqueues one job per element of ``calls`` (each an args tuple) in a single transaction.
        Each call is checked as ``delay`` checks it, before any is stored."""
        payloads = []
        for index, call in enumerate(calls):
            try:
                payloads.append(self._payload(call))
            except TypeError as error:
                raise TypeError(f"calls[{index}]: {error}") from error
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

    def _payload(self, args, kwargs=None):
        """The payload of a call, refused when it cannot bind to the
        function: a worker would fail on it at every try."""
        payload = call_payload(args, kwargs)
        if self._signature is None:
            return payload
        # The commonest call, positional arguments alone, is checked by its
        # count: a full bind would cost a map of small jobs a good part of
        # its rate. Any other call, and any refusal, goes through the bind.
        counts = self._positional_calls
        if not kwargs and counts is not None and counts[0] <= len(args) <= counts[1]:
            return payload
        try:
            self._signature.bind(*args, **(kwargs or {}))
        except TypeError as error:
            raise TypeError(f"{self.name}{self._signature}: {error}") from None
        return payload
