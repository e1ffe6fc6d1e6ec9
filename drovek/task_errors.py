"""The error text stored for a failed attempt."""

import traceback

# How far a task's __wrapped__ chain is followed: a cycle must not hang a job.
_MAX_WRAPPERS = 100


def encode_from_parts(exc_type, exc_value, exc_traceback):
    """The formatted exception with its traceback, as one str.

    A NUL character is written as ``\\x00``: PostgreSQL's client would end the
    stored text at it, cutting the error short on that backend alone. A
    character with no UTF-8 form (a lone surrogate, as a bytes value decoded
    with ``surrogateescape`` leaves) is written as its ``\\udcff`` escape:
    no store takes it, and the message around it is kept.
    """
    return _storable("".join(traceback.format_exception(exc_type, exc_value, exc_traceback)).rstrip("\n"))


def from_task_frame(task, exc_traceback):
    """The part of a traceback from the task's own outermost frame on.

    A pool reaches the task's function through frames of drovek's own (the
    registered task's call, a pool's runner, an event loop), which tell the
    user nothing; their traceback begins where their code does. A traceback
    without the task's frame (the job failed before its function ran) is
    kept whole: there drovek's frames are the story.
    """
    try:
        codes = _task_codes(task)
    # A task object whose attributes raise keeps its traceback whole.
    except Exception:  # noqa: BLE001
        return exc_traceback
    entry = exc_traceback
    while entry is not None:
        if entry.tb_frame.f_code in codes:
            return entry
        entry = entry.tb_next
    return exc_traceback


def _task_codes(task):
    """The code of the task's function and of each function it wraps."""
    from drovek.task import Task

    function = task.function if isinstance(task, Task) else task
    codes = set()
    for _ in range(_MAX_WRAPPERS):
        code = getattr(function, "__code__", None)
        if code is not None:
            codes.add(code)
        function = getattr(function, "__wrapped__", None)
        if function is None:
            break
    return codes


def encode_unstored_result(value, error):
    """The one-line error of a job whose task returned a value that its
    serializer could not turn into stored bytes: what was returned, and why."""
    returned = type(value)
    module = getattr(returned, "__module__", None)
    name = returned.__qualname__ if module in (None, "builtins") else f"{module}.{returned.__qualname__}"
    lines = "".join(traceback.format_exception_only(type(error), error)).splitlines()
    reason = " ".join(line.strip() for line in lines if line.strip())
    return _storable(f"the task returned a value of type '{name}', which could not be stored: {reason}")


def _storable(text):
    text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text.replace("\x00", "\\x00")
