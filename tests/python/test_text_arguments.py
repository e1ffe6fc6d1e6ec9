"""Text arguments holding a NUL character are refused alike on every backend, before anything is stored;
bytes arguments keep every byte.

PostgreSQL's client stops a text parameter at its first NUL, so without the refusal "send\\x00evil" would
be stored there as "send" (and two unique keys, settings or locks differing after a NUL would be one)
while SQLite kept it whole."""

import pytest

import drovek
from drovek import _drovek
from test_worker_support import new_queue, running_worker, wait_for_status


def native(store):
    return _drovek.PyQueue(**store.options)


@pytest.fixture
def queue(store):
    return native(store)


def assert_refused(caught, argument):
    assert type(caught.value) is ValueError
    assert str(caught.value) == f"{argument} must not contain a NUL character"


# Each call puts `nul` inside one text argument: "\x00" is refused, "" gives the same call with a clean text.
STORING_CALLS = [
    ("enqueue", "task_name", lambda q, nul: q.enqueue(f"send{nul}evil", b"\x00")),
    ("enqueue", "queue", lambda q, nul: q.enqueue("t", b"", queue=f"mail{nul}x")),
    ("enqueue", "unique_key", lambda q, nul: q.enqueue("t", b"", unique_key=f"user:1{nul}a")),
    ("enqueue", "metadata", lambda q, nul: q.enqueue("t", b"", metadata=f'{{"k": "v{nul}"}}')),
    ("enqueue", "notes", lambda q, nul: q.enqueue("t", b"", notes=f"n{nul}x")),
    ("enqueue_batch", "task_names", lambda q, nul: q.enqueue_batch(["t", f"t{nul}x"], [b"", b""])),
    ("enqueue_batch", "queues", lambda q, nul: q.enqueue_batch(["t"], [b""], queues=[f"mail{nul}x"])),
    ("enqueue_batch", "unique_keys",
     lambda q, nul: q.enqueue_batch(["t", "t"], [b"", b""], unique_keys=[None, f"k{nul}x"])),
    ("set_setting", "key", lambda q, nul: q.set_setting(f"plan{nul}x", "pro")),
    ("set_setting", "value", lambda q, nul: q.set_setting("plan", f"pro{nul}x")),
    ("acquire_lock", "lock_name", lambda q, nul: q.acquire_lock(f"res{nul}1", "me")),
    ("acquire_lock", "owner_id", lambda q, nul: q.acquire_lock("res", f"me{nul}x")),
    ("declare_topic", "name", lambda q, nul: q.declare_topic(f"events{nul}x", "log")),
    ("register_subscription", "topic", lambda q, nul: q.register_subscription(f"events{nul}x", "s", "t")),
    ("register_subscription", "subscription_name",
     lambda q, nul: q.register_subscription("events", f"s{nul}x", "t")),
    ("register_periodic", "name", lambda q, nul: q.register_periodic(f"nightly{nul}x", "t", "0 0 3 * * *")),
    ("register_periodic", "cron_expr", lambda q, nul: q.register_periodic("nightly", "t", f"0 0 3 * * *{nul}")),
    ("write_task_log", "message", lambda q, nul: q.write_task_log("job", "t", "info", f"m{nul}x")),
]


@pytest.mark.parametrize("method, argument, call", [
    pytest.param(method, argument, call, id=f"{method}-{argument}") for method, argument, call in STORING_CALLS])
def test_a_nul_in_a_text_argument_is_refused_and_stores_nothing(store, queue, method, argument, call):
    before = store.snapshot()
    with pytest.raises(ValueError) as caught:
        call(queue, "\x00")
    assert_refused(caught, argument)
    assert store.snapshot() == before
    call(queue, "")
    assert store.snapshot() != before


# Entry points whose calls with clean texts the other tests make; here only the refusal.
ENTRY_POINTS = [
    ("PyQueue", "namespace", lambda store: _drovek.PyQueue(**store.options, namespace="ns\x00x")),
    ("PyQueue", "retention", lambda store: _drovek.PyQueue(**store.options, retention={"task_logs\x00x": 1})),
    ("run_worker", "queues", lambda store: native(store).run_worker({}, [], queues=["default", "q\x00x"])),
    ("run_worker", "worker_id", lambda store: native(store).run_worker({}, [], worker_id="w\x00x")),
    ("run_worker", "tags", lambda store: native(store).run_worker({}, [], tags="t\x00x")),
    ("PyTaskConfig", "name", lambda store: setattr(drovek.PyTaskConfig("t"), "name", "t\x00x")),
    ("Queue.task", "name", lambda store: new_queue(store).task(name="job\x00x")(len)),
    ("Queue.task", "queue", lambda store: new_queue(store).task(queue="low\x00x")(len)),
    ("Task.enqueue", "queue", lambda store: new_queue(store).task()(len).enqueue(args=("x",), queue="low\x00x")),
    ("Queue.run_worker", "queues", lambda store: new_queue(store).run_worker(queues=["q\x00x"])),
]


@pytest.mark.parametrize("argument, call", [
    pytest.param(argument, call, id=f"{entry}-{argument}") for entry, argument, call in ENTRY_POINTS])
def test_entry_points_refuse_a_nul_before_storing(store, argument, call):
    native(store)  # migrates, so that the counts cover every table
    before = store.snapshot()
    with pytest.raises(ValueError) as caught:
        call(store)
    assert_refused(caught, argument)
    assert store.snapshot() == before


def test_a_refused_task_registration_leaves_no_task_behind(store):
    queue = new_queue(store)
    with pytest.raises(ValueError):
        queue.task(name="job\x00x")(len)
    with pytest.raises(ValueError):
        queue.task(name="job", queue="low\x00x")(len)
    assert queue._tasks == {} and queue._task_configs == {}


def test_a_bytes_payload_keeps_its_nul_bytes_through_a_topic_log(store, queue):
    payload = b"\x00a\x00\x00b\x00"
    queue.declare_topic("events", "log")
    queue.register_subscription("events", "s", "t", mode="log")
    queue.publish("events", payload)
    assert [message[1] for message in queue.read_topic_messages("events", "s", 5)] == [payload]


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_an_error_text_with_a_nul_is_stored_whole_on_every_backend(store, kind):
    queue = new_queue(store)
    if kind == "sync":
        @queue.task(name="fails", max_retries=0)
        def fails():
            raise ValueError("head\x00tail")
    else:
        @queue.task(name="fails", max_retries=0)
        async def fails():
            raise ValueError("head\x00tail")

    job = fails.delay()
    with running_worker(queue):
        dead = wait_for_status(queue, job.id, "dead")
    assert dead.error.endswith("ValueError: head\\x00tail")
