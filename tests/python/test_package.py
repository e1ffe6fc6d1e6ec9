"""The package layer: task configurations, task registration and enqueueing."""

import functools
import inspect
import threading

import cloudpickle
import pytest

import drovek
from drovek import PyTaskConfig
from test_worker_support import new_queue, running_worker, wait_for_status


def test_task_config_defaults_and_conversions():
    config = PyTaskConfig("t", retry_delays=(1, 2.5))
    assert (config.name, config.max_retries, config.retry_backoff, config.timeout, config.priority, config.queue) == (
        "t", 3, 1.0, 300, 0, "default")
    assert config.retry_delays == [1.0, 2.5]
    for name in ("rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
                 "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
                 "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess"):
        assert getattr(config, name) is None, name
    # Contents are checked by run_worker, not here.
    assert PyTaskConfig("t", on_excess="sometimes", rate_limit="fast").on_excess == "sometimes"


@pytest.mark.parametrize(
    "arguments, error, named",
    [
        ({"retry_delays": "12"}, TypeError, "retry_delays"),
        ({"timeout": 1.5}, TypeError, "timeout"),
        ({"max_retries": None}, TypeError, "max_retries"),
        ({"max_retries": 2**31}, OverflowError, "max_retries"),
        ({"queue": 5}, TypeError, "queue"),
    ],
)
def test_task_config_refuses_wrong_values_naming_them(arguments, error, named):
    with pytest.raises(error) as raised:
        PyTaskConfig("t", **arguments)
    assert named in str(raised.value) + " ".join(getattr(raised.value, "__notes__", []))


def test_task_config_attributes_are_writable_with_the_same_checks():
    config = PyTaskConfig("t", circuit_breaker_threshold=5)
    config.circuit_breaker_threshold = None
    config.retry_delays = [3]
    assert config.circuit_breaker_threshold is None and config.retry_delays == [3.0]
    with pytest.raises(TypeError):
        config.name = None
    with pytest.raises(OverflowError):
        config.priority = 2**40
    with pytest.raises(ValueError, match="^queue name must not be empty\n"):
        config.queue = ""
    assert config.name == "t" and config.priority == 0 and config.queue == "default"


def test_task_names_payloads_and_batches(sqlite_path):
    queue = new_queue(sqlite_path)

    @queue.task(queue="low", priority=7)
    def mul(a, b=1):
        return a * b

    @queue.task(name="coro")
    async def coro():
        return None

    assert mul.name == f"{__name__}.test_task_names_payloads_and_batches.<locals>.mul"
    assert mul(3, b=4) == 12
    assert (mul._drovek_is_async, coro._drovek_is_async) == (False, True)

    single = mul.delay(2, b=5)
    assert (single.queue, single.priority, single.task_name) == ("low", 7, mul.name)
    assert cloudpickle.loads(bytes(single.payload_bytes)) == ((2,), {"b": 5})
    batch = mul.map([(1, 2), (3, 4)])
    assert [job.queue for job in batch] == ["low", "low"]

    with running_worker(queue, queues=["low"]):
        for job, expected in zip([single, *batch], [10, 2, 12]):
            wait_for_status(queue, job.id, "complete")
            assert queue.result(job.id) == expected


def test_a_bare_decorator_registers_the_task(sqlite_path):
    queue = new_queue(sqlite_path)

    @queue.task
    def double(n):
        return 2 * n

    assert isinstance(double, drovek.Task) and queue._tasks == {double.name: double}
    assert double(4) == 8
    job = double.delay(21)
    assert (job.task_name, job.queue, cloudpickle.loads(bytes(job.payload_bytes))) == (double.name, "default",
                                                                                       ((21,), {}))


NOT_CALL_BYTES = "{} must be bytes (the task's call, serialized), not '{}'"

# Each call is refused before anything is stored, with its exact error (and
# the note naming the argument, for the module's own conversions). `t` is a
# task registered beforehand.
REFUSED_CALLS = [
    ("enqueue", lambda q, t: q.enqueue("t", b"", queue=""), ValueError, "queue name must not be empty", "queue"),
    ("enqueue_batch", lambda q, t: q.enqueue_batch(["t", "t"], [b"", b""], queues=["a", ""]), ValueError,
     "queue name must not be empty", "queues"),
    ("task default", lambda q, t: q.task(queue="")(len), ValueError, "queue name must not be empty", "queue"),
    ("native periodic", lambda q, t: q._inner.register_periodic("p", "t", "* * * * * *", queue=""), ValueError,
     "queue name must not be empty", "queue"),
    ("periodic", lambda q, t: q.register_periodic("p", t, "* * * * * *", queue=""), ValueError,
     "queue name must not be empty", "queue"),
    ("subscription", lambda q, t: q.register_subscription("orders", "s", "t", queue=""), ValueError,
     "queue name must not be empty", "queue"),
    ("task config", lambda q, t: PyTaskConfig("t", queue=""), ValueError, "queue name must not be empty", "queue"),
    ("pickled periodic args", lambda q, t: q.register_periodic("p", t, "* * * * * *", args=cloudpickle.dumps((1, 2))),
     TypeError, "args must be a tuple or a list, got 'bytes'", None),
    ("periodic kwargs as pairs", lambda q, t: q.register_periodic("p", "t", "* * * * * *", kwargs=[("a", 1)]),
     TypeError, "kwargs must be a dict, got 'list'", None),
    ("periodic kwargs keys", lambda q, t: q.register_periodic("p", "t", "* * * * * *", kwargs={1: 2}), TypeError,
     "kwargs keys must be str, got 1", None),
    ("periodic of a function", lambda q, t: q.register_periodic("p", len, "* * * * * *"), TypeError,
     "task must be a task or a task's name, got 'builtin_function_or_method'", None),
    ("task args", lambda q, t: t.enqueue(args="ab"), TypeError, "args must be a tuple or a list, got 'str'", None),
    ("mapped call", lambda q, t: t.map([(1,), 2]), TypeError, "calls[1]: args must be a tuple or a list, got 'int'",
     None),
    # A call that a worker could only fail on, at every try.
    ("call that does not bind", lambda q, t: t.delay(1, 2), TypeError, "t(obj, /): too many positional arguments",
     None),
    ("keyword that does not bind", lambda q, t: t.enqueue(kwargs={"obj": 1}), TypeError,
     "t(obj, /): 'obj' parameter is positional only, but was passed as a keyword", None),
    ("mapped call that does not bind", lambda q, t: t.map([(1,), ()]), TypeError,
     "calls[1]: t(obj, /): missing a required argument: 'obj'", None),
    ("arguments as the payload", lambda q, t: q.enqueue("t", (1, 2)), TypeError,
     NOT_CALL_BYTES.format("payload", "tuple"), "payload"),
    ("text as a payload", lambda q, t: q.enqueue_batch(["t"], ["ab"]), TypeError,
     "each of payloads must be bytes (a task's call, serialized), not 'str'", "payloads"),
    ("unpicklable argument", lambda q, t: t.delay(threading.Lock()), TypeError,
     "positional argument args[0] cannot be pickled: cannot pickle '_thread.lock' object", None),
    ("unpicklable keyword", lambda q, t: t.enqueue(kwargs={"lock": threading.Lock()}), TypeError,
     "keyword argument 'lock' cannot be pickled: cannot pickle '_thread.lock' object", None),
    ("unpicklable mapped call", lambda q, t: t.map([("a",), (1, threading.Lock())]), TypeError,
     "calls[1]: positional argument args[1] cannot be pickled: cannot pickle '_thread.lock' object", None),
]


# Functions of the signatures a count of positional arguments alone could misjudge.
def _with_key(a, *, key):
    return a, key


def _optional(a, b=1):
    return a, b


def _rest(a, *rest):
    return a, rest


def _anything(*args, **kwargs):
    return args, kwargs


# Decorators that hand the task its session, as one hands a task its
# database session: the worker calls the wrapper, which takes the call
# without the session.
SESSION = "session"


def _with_session(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(SESSION, *args, **kwargs)

    return wrapper


def _with_session_for_x(function):
    @functools.wraps(function)
    def wrapper(x):
        return function(SESSION, x)

    return wrapper


def _injected(session, x):
    return session, x


class _Greeter:
    def greet(self, name):
        return f"hello {name}"


class _Declared:
    """A callable that declares its call with __signature__."""

    __signature__ = inspect.Signature([inspect.Parameter("n", inspect.Parameter.POSITIONAL_ONLY)])

    def __call__(self, *args, **kwargs):
        return args, kwargs


# Each call accepted or refused as the worker, calling the registered
# callable, would run it or fail on it.
@pytest.mark.parametrize("function, args, kwargs, refusal", [
    (_with_key, (1,), None, "missing a required argument: 'key'"),
    (_with_key, (1,), {"key": 2}, None),
    (_optional, (), None, "missing a required argument: 'a'"),
    (_optional, (1, 2), None, None),
    (_optional, (1, 2, 3), None, "too many positional arguments"),
    (_rest, (1, 2, 3), None, None),
    (_rest, (), {"a": 1}, None),
    (_anything, (1, 2), {"key": 3}, None),
    (_with_session(_injected), (5,), None, None),
    (_with_session(_injected), (), {"x": 5}, None),
    (_with_session_for_x(_injected), (5,), None, None),
    (_with_session_for_x(_injected), (SESSION, 5), None, "too many positional arguments"),
    (functools.partial(_optional, 1), (2,), None, None),
    (functools.partial(_optional, 1), (2, 3), None, "too many positional arguments"),
    (functools.partial(_optional, b=2), (), None, "missing a required argument: 'a'"),
    (_Greeter().greet, ("you",), None, None),
    (_Greeter().greet, (), None, "missing a required argument: 'name'"),
    (_Declared(), (1,), None, None),
    (_Declared(), (), {"n": 1}, "'n' parameter is positional only, but was passed as a keyword"),
])
def test_a_call_is_stored_only_when_it_binds_to_the_function(sqlite_path, function, args, kwargs, refusal):
    queue = new_queue(sqlite_path)
    task = queue.task(name="t")(function)
    if refusal is None:
        assert task.enqueue(args=args, kwargs=kwargs).status == "pending"
        return
    with pytest.raises(TypeError) as raised:
        task.enqueue(args=args, kwargs=kwargs)
    assert str(raised.value) == f"t{inspect.signature(function, follow_wrapped=False)}: {refusal}"
    assert queue.list_jobs() == []


def test_a_worker_runs_the_task_of_a_decorator_that_supplies_an_argument(sqlite_path):
    queue = new_queue(sqlite_path)
    injected = queue.task(name="injected")(_with_session(_injected))
    jobs = [injected.delay(5), *injected.map([(6,)])]
    with running_worker(queue):
        for job, x in zip(jobs, (5, 6)):
            wait_for_status(queue, job.id, "complete")
            assert queue.result(job.id) == (SESSION, x)


def test_a_task_whose_signature_python_cannot_read_takes_any_call(sqlite_path):
    queue = new_queue(sqlite_path)
    task = queue.task(name="m")(max)
    assert queue.get_job(task.delay(1, 2, key=abs).id).status == "pending"


@pytest.mark.parametrize("call, error, message, argument", [case[1:] for case in REFUSED_CALLS],
                         ids=[case[0] for case in REFUSED_CALLS])
def test_wrong_inputs_are_refused_at_the_call(sqlite_path, call, error, message, argument):
    queue = new_queue(sqlite_path)
    task = queue.task(name="t")(len)
    with pytest.raises(error) as raised:
        call(queue, task)
    assert type(raised.value) is error and str(raised.value) == message
    assert getattr(raised.value, "__notes__", None) == (None if argument is None else [f"while processing '{argument}'"])
    assert (queue.list_jobs(), queue.list_periodic(), queue.list_subscriptions()) == ([], [], [])
    assert queue._tasks == {"t": task}
