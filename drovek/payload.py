"""The payload of a job: its task's call ``(args, kwargs)``, pickled.

Every way into the store that carries a call (``Task.delay``, ``Task.map``,
periodic tasks and publishing) builds its payload here, so the workers
always find the shape they unpack.
"""

import cloudpickle

# The call without arguments, the commonest, pickled once.
_EMPTY_CALL = cloudpickle.dumps(((), {}))


def call_payload(args=(), kwargs=None):
    """The bytes of a call with these arguments.

    ``args`` is a tuple or a list and ``kwargs`` a dict with str keys, or
    None. Anything else is refused here: a worker could not call the task
    with it, and would only find out at every run. A value that cannot be
    pickled raises TypeError naming the argument it was.
    """
    if not isinstance(args, (tuple, list)):
        raise TypeError(f"args must be a tuple or a list, got '{type(args).__name__}'")
    if kwargs is None:
        kwargs = {}
    elif not isinstance(kwargs, dict):
        raise TypeError(f"kwargs must be a dict, got '{type(kwargs).__name__}'")
    for key in kwargs:
        if not isinstance(key, str):
            raise TypeError(f"kwargs keys must be str, got {key!r}")
    if not args and not kwargs:
        return _EMPTY_CALL
    try:
        return cloudpickle.dumps((tuple(args), dict(kwargs)))
    except Exception as error:
        # The pickler's own words name a type, not which of a call's
        # arguments holds it; each is pickled alone, only on this path.
        where = _unpicklable_argument(args, kwargs)
        if where is None:
            raise
        raise TypeError(f"{where} cannot be pickled: {error}") from error


def _unpicklable_argument(args, kwargs):
    """Names the first argument of the call that does not pickle on its own, or None."""
    named = [(f"positional argument args[{index}]", value) for index, value in enumerate(args)]
    named += [(f"keyword argument {key!r}", value) for key, value in kwargs.items()]
    for where, value in named:
        try:
            cloudpickle.dumps(value)
        except Exception:  # noqa: BLE001 - any failure names this argument
            return where
    return None
