"""The calling pattern shared by every method: binding, conversions, notes, leaks."""

import contextlib
import gc
import math
import sqlite3
import sys
import tracemalloc

import numpy
import pytest

from drovek import _drovek

OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_AS_SEQUENCE = "a str is not accepted where a sequence is expected"
NOT_AN_INTEGER = "'{}' object cannot be interpreted as an integer"
NOT_CALL_BYTES = "{} must be bytes (the task's call, serialized), not '{}'"
NOT_CALL_BYTES_ITEM = "each of {} must be bytes (a task's call, serialized), not '{}'"


@pytest.fixture
def queue(sqlite_path):
    return _drovek.PyQueue(db_path=sqlite_path)


class Index:
    """Not an int, but has an integer index."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q, p: _drovek.PyQueue(p, bogus=1),
         "PyQueue.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda q, p: _drovek.PyQueue(p, db_path=p),
         "PyQueue.__new__() got multiple values for argument 'db_path'"),
        (lambda q, p: _drovek.PyQueue(*([p] + [0] * 20)),
         "PyQueue.__new__() takes from 0 to 20 positional arguments but 21 were given"),
        (lambda q, p: q.request_shutdown(1),
         "PyQueue.request_shutdown() takes 0 positional arguments but 1 was given"),
        (lambda q, p: q.get_job("a", "b"),
         "PyQueue.get_job() takes 1 positional arguments but 2 were given"),
        (lambda q, p: q.enqueue("t", b"", "q", 1, 1.0, 1, 1, None, None, None, None, None, None, 1),
         "PyQueue.enqueue() takes from 2 to 13 positional arguments but 14 were given"),
        (lambda q, p: q.get_job(),
         "PyQueue.get_job() missing 1 required positional argument: 'job_id'"),
        (lambda q, p: q.enqueue(),
         "PyQueue.enqueue() missing 2 required positional arguments: 'task_name' and 'payload'"),
        (lambda q, p: q.enqueue(payload=b"x"),
         "PyQueue.enqueue() missing 1 required positional argument: 'task_name'"),
    ],
)
def test_binding_errors(queue, sqlite_path, call, message):
    with pytest.raises(TypeError) as caught:
        call(queue, sqlite_path)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "kwargs, error, message, argument",
    [
        ({"workers": "4"}, TypeError, NOT_AN_INTEGER.format("str"), "workers"),
        ({"workers": -1}, OverflowError, None, "workers"),
        ({"default_retry": 2**40}, OverflowError, OUT_OF_RANGE, "default_retry"),
        ({"default_retry": 1.0}, TypeError, NOT_AN_INTEGER.format("float"), "default_retry"),
        ({"default_timeout": 1.5}, TypeError, NOT_AN_INTEGER.format("float"), "default_timeout"),
        ({"default_timeout": 2**70}, OverflowError, None, "default_timeout"),
        ({"pool_size": 2**32}, OverflowError, OUT_OF_RANGE, "pool_size"),
        ({"scheduler_reap_interval": -1}, OverflowError, OUT_OF_RANGE, "scheduler_reap_interval"),
        ({"auto_migrate": 1}, TypeError, "expected bool, got 'int'", "auto_migrate"),
        ({"push_dispatch": None}, TypeError, "expected bool, got 'NoneType'", "push_dispatch"),
        ({"namespace": b"ns"}, TypeError, "expected str, got 'bytes'", "namespace"),
        ({"retention": [("task_logs", 1)]}, TypeError, "expected dict, got 'list'", "retention"),
        ({"retention": {"task_logs": "1"}}, TypeError, NOT_AN_INTEGER.format("str"), "retention"),
        ({"retention": {1: 1}}, TypeError, "expected str, got 'int'", "retention"),
    ],
)
def test_constructor_conversion_errors_carry_the_argument_note(sqlite_path, kwargs, error, message, argument):
    with pytest.raises(error) as caught:
        _drovek.PyQueue(db_path=sqlite_path, **kwargs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize(
    "kwargs, error, message, argument",
    [
        ({"payload": 5}, TypeError, NOT_CALL_BYTES.format("payload", "int"), "payload"),
        ({"payload": memoryview(b"abcd")[::2]}, BufferError, "memoryview: underlying buffer is not C-contiguous",
         "payload"),
        ({"depends_on": "abc"}, TypeError, STR_AS_SEQUENCE, "depends_on"),
        ({"depends_on": ["a", 1]}, TypeError, "expected str, got 'int'", "depends_on"),
        ({"priority": 2**31}, OverflowError, OUT_OF_RANGE, "priority"),
        ({"priority": "1"}, TypeError, NOT_AN_INTEGER.format("str"), "priority"),
        ({"delay_seconds": "1"}, TypeError, "must be real number, not str", "delay_seconds"),
        ({"timeout": 2.0}, TypeError, NOT_AN_INTEGER.format("float"), "timeout"),
        ({"task_name": None}, TypeError, "expected str, got 'NoneType'", "task_name"),
    ],
)
def test_enqueue_conversion_errors(queue, kwargs, error, message, argument):
    arguments = {"task_name": "t", "payload": b"x", **kwargs}
    with pytest.raises(error) as caught:
        queue.enqueue(**arguments)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


# A job's call given as its arguments, or as text, where its serialized bytes
# belong: a worker could only fail on it, at every try.
@pytest.mark.parametrize("given", [(1, 2), [1, 2], "ab"], ids=["tuple", "list", "str"])
@pytest.mark.parametrize("call, argument, message", [
    (lambda q, v: q.enqueue("t", v), "payload", NOT_CALL_BYTES),
    (lambda q, v: q.enqueue_batch(["t", "t"], [b"", v]), "payloads", NOT_CALL_BYTES_ITEM),
    (lambda q, v: q.publish("orders", v), "payload", NOT_CALL_BYTES),
    (lambda q, v: q.register_periodic("p", "t", "* * * * * *", args=v), "args", NOT_CALL_BYTES),
], ids=["enqueue", "enqueue_batch", "publish", "register_periodic"])
def test_a_jobs_call_that_is_not_bytes_is_refused_naming_the_argument(queue, call, argument, message, given):
    queue.register_subscription("orders", "s", "t")
    with pytest.raises(TypeError) as caught:
        call(queue, given)
    assert str(caught.value) == message.format(argument, type(given).__name__)
    assert caught.value.__notes__ == [f"while processing '{argument}'"]
    assert (queue.list_jobs(), queue.list_periodic()) == ([], [])


# Bytes that are no job's call (a schedule's kwargs here, a task's result
# alike) take a sequence of ints 0 to 255 too, besides bytes-like objects.
@pytest.mark.parametrize("kwargs, error, expected", [
    ([1, 2, 255], None, b"\x01\x02\xff"),
    ((Index(0),), None, b"\x00"),
    (memoryview(b"\x01"), None, b"\x01"),
    ("ab", TypeError, STR_AS_SEQUENCE),
    ([1, 256], OverflowError, OUT_OF_RANGE),
    ([1, "2"], TypeError, NOT_AN_INTEGER.format("str")),
])
def test_other_bytes_take_a_sequence_of_ints(queue, sqlite_path, kwargs, error, expected):
    if error is not None:
        with pytest.raises(error) as caught:
            queue.register_periodic("p", "t", "* * * * * *", kwargs=kwargs)
        assert str(caught.value) == expected and caught.value.__notes__ == ["while processing 'kwargs'"]
        return
    queue.register_periodic("p", "t", "* * * * * *", kwargs=kwargs)
    with contextlib.closing(sqlite3.connect(sqlite_path)) as db:
        assert db.execute("SELECT kwargs FROM periodic_tasks").fetchall() == [(expected,)]


def test_the_first_failing_argument_in_signature_order_is_reported(sqlite_path):
    with pytest.raises(TypeError) as caught:
        _drovek.PyQueue(auto_migrate=1, workers="x", db_path=sqlite_path)
    assert caught.value.__notes__ == ["while processing 'workers'"]


def test_accepted_conversions(queue, sqlite_path):
    job = queue.enqueue(
        "t",
        bytearray(b"\x00\xff"),
        priority=Index(7),
        max_retries=True,
        delay_seconds=0,
        depends_on=(),
    )
    assert (job.payload_bytes, job.priority, job.max_retries) == (b"\x00\xff", 7, 1)
    assert queue.enqueue("t", memoryview(b"\x01\x02\xff")).payload_bytes == b"\x01\x02\xff"
    other = _drovek.PyQueue(db_path=sqlite_path, auto_migrate=numpy.bool_(True), workers=Index(3))
    assert repr(other).endswith("workers=3)")


def test_nan_and_inf_seconds_are_refused_by_the_check_not_the_conversion(queue):
    for value in [math.nan, math.inf]:
        with pytest.raises(ValueError, match="^delay_seconds must be a finite non-negative number$") as caught:
            queue.enqueue("t", b"", delay_seconds=value)
        assert not hasattr(caught.value, "__notes__")


def test_a_sequence_emptied_while_its_items_convert_is_read_as_it_was_passed(queue):
    priorities = []
    reused = []

    class EmptiesThePriorities(Index):
        def __index__(self):
            priorities.clear()
            # Claim the memory of what the list held, as a busy program would.
            reused.extend(Index(9) for _ in range(1000))
            return self.value

    priorities.extend([EmptiesThePriorities(1), Index(2), Index(3)])
    jobs = queue.enqueue_batch(["t"] * 3, [b""] * 3, priorities=priorities)
    assert [job.priority for job in jobs] == [1, 2, 3]


@pytest.mark.parametrize(
    "config, message",
    [
        (None, "'None' is not an instance of 'PyTaskConfig'"),
        ("t", "'str' object is not an instance of 'PyTaskConfig'"),
    ],
)
def test_task_configurations_must_be_task_configs(queue, config, message):
    with pytest.raises(TypeError) as caught:
        queue.run_worker({}, [config])
    assert str(caught.value) == message


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_no_reference_or_memory_leaks_over_many_calls(queue):
    job = queue.enqueue("t", b"payload" * 100, metadata='{"k": 1}')
    job_id = job.id
    child_id = queue.enqueue("t", b"", depends_on=[job_id]).id
    bad_payload = "not bytes"

    def run(count):
        for _ in range(count):
            queue.get_job(job_id)
            queue.get_dependencies(child_id)
            queue.get_job(job_id=job_id)
            job.payload_bytes
            job.metadata
            try:
                queue.enqueue("t", bad_payload)
            except TypeError:
                pass

    run(1000)
    gc.collect()
    watched = [job_id, child_id, bad_payload]
    before = [sys.getrefcount(value) for value in watched]
    resident_start = _resident_bytes()
    tracemalloc.start()
    snapshot_start = tracemalloc.take_snapshot()
    # Calls enough that the smallest object leaked by one of them, 32 bytes,
    # adds up to five times the bound on growth below; a run without a leak
    # grows by a few KiB.
    run(20_000)
    gc.collect()
    growth = sum(stat.size_diff for stat in tracemalloc.take_snapshot().compare_to(snapshot_start, "filename"))
    tracemalloc.stop()
    resident_growth = _resident_bytes() - resident_start
    assert [sys.getrefcount(value) for value in watched] == before
    assert growth < 128 * 1024
    # Native leaks escape tracemalloc: 20,000 leaked jobs (their payload
    # alone is 700 bytes), or any leak of 210 bytes a call, would show here.
    assert resident_growth < 4 * 1024 * 1024


def test_a_setter_holds_its_object_exclusively_while_it_converts_the_value():
    config = _drovek.PyTaskConfig("t", priority=2)
    seen = []

    class ReadsTheConfig:
        def __index__(self):
            seen.append(config.priority)
            return 1

    with pytest.raises(RuntimeError) as caught:
        config.priority = ReadsTheConfig()
    assert str(caught.value) == "Already mutably borrowed"
    assert caught.value.__notes__ == ["while processing 'priority'"]
    assert seen == []
    # The borrow is given back on the failing path too.
    config.priority = Index(5)
    assert config.priority == 5
    with pytest.raises(TypeError, match="^can't delete attribute 'priority'$"):
        del config.priority
