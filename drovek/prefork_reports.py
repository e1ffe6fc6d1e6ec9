"""The frames of a running job's progress and task-log lines, as a prefork
child sends them to its pool.

A task calls ``queue.update_progress`` and ``queue.write_task_log`` alike
under either pool, so the arguments are checked here as the native queue
methods check theirs, with the same errors: a call that the native method
refuses is refused in the child too, at the call, rather than reported.
"""

import operator

_INT32 = range(-(2**31), 2**31)


def progress_frame(job_id, progress):
    """The header of a progress frame; it has no payload."""
    progress = _argument("progress", _int32, progress)
    if not 0 <= progress <= 100:
        raise ValueError("progress must be between 0 and 100")
    return {"type": "progress", "job_id": job_id, "progress": progress}, b""


def task_log_frame(job_id, task_name, level, message, extra):
    """The header of a task-log frame and its payload, the extra text."""
    header = {
        "type": "task_log",
        "job_id": job_id,
        "task_name": _text("task_name", task_name),
        "level": _text("level", level),
        "message": _text("message", message),
        "extra_len": None,
    }
    if extra is None:
        return header, b""
    payload = _text("extra", extra).encode("utf-8")
    header["extra_len"] = len(payload)
    return header, payload


def _argument(name, convert, value):
    try:
        return convert(value)
    except Exception as error:
        error.add_note(f"while processing '{name}'")
        raise


def _utf8(value):
    if not isinstance(value, str):
        raise TypeError(f"expected str, got '{type(value).__name__}'")
    # Strict, as the native conversion: a lone surrogate is refused.
    return value.encode("utf-8")


def _text(name, value):
    if b"\0" in _argument(name, _utf8, value):
        raise ValueError(f"{name} must not contain a NUL character")
    return value


def _int32(value):
    number = operator.index(value)
    if number not in _INT32:
        raise OverflowError("out of range integral type conversion attempted")
    return number
