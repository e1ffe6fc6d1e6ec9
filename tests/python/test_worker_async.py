"""Coroutine tasks: the package's asynchronous executor, the result sender and the job permits."""

import asyncio
import threading

import cloudpickle
import pytest

import drovek
from drovek import TaskCancelledError
from drovek.async_support import executor as executor_module
from test_worker_support import DEADLINE_SECONDS, new_queue, running_worker, wait_for_status, wait_until


def test_coroutine_outcomes_reach_storage(store):
    queue = new_queue(store)

    @queue.task(name="double")
    async def double(x):
        await asyncio.sleep(0)
        job = drovek.current_job()
        return (x * 2, job.task_name, job.queue_name)

    @queue.task(name="gives_up")
    async def gives_up():
        raise TaskCancelledError()

    @queue.task(name="breaks", max_retries=0)
    async def breaks():
        raise ValueError("async boom")

    ok, cancelled, broken = double.delay(21), gives_up.delay(), breaks.delay()
    with running_worker(queue):
        wait_for_status(queue, ok.id, "complete")
        wait_for_status(queue, cancelled.id, "cancelled")
        dead = wait_for_status(queue, broken.id, "dead")
    assert queue.result(ok.id) == (42, "double", "default")
    assert "ValueError: async boom" in dead.error


# A result is no job's call: a serializer may still give it as a sequence of
# ints 0 to 255, on the thread's route (the native executor) and the
# coroutine's (the result sender) alike.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_result_serialized_as_a_list_of_ints_is_stored(store, monkeypatch):
    queue = new_queue(store)
    monkeypatch.setattr(queue, "_serialize_result", lambda task_name, value: list(cloudpickle.dumps(value)))

    @queue.task(name="plain")
    def plain(x):
        return ("plain", x)

    @queue.task(name="coroutine")
    async def coroutine(x):
        return ("coroutine", x)

    jobs = [plain.delay(1), coroutine.delay(2)]
    with running_worker(queue):
        for job in jobs:
            wait_for_status(queue, job.id, {"complete", "dead"})
    assert [(queue.get_job(job.id).status, queue.result(job.id)) for job in jobs] == [
        ("complete", ("plain", 1)), ("complete", ("coroutine", 2))]


def test_the_event_loop_starts_with_the_first_coroutine_job(store):
    queue = new_queue(store)

    @queue.task()
    def plain():
        return threading.current_thread().name

    @queue.task()
    async def coroutine():
        return threading.current_thread().name

    # Earlier workers of this process may have left a loop thread ending.
    before = {thread for thread in threading.enumerate() if thread.name == "drovek-async-executor"}

    def new_loop_threads():
        return [t for t in threading.enumerate() if t.name == "drovek-async-executor" and t not in before]

    first = plain.delay()
    with running_worker(queue):
        wait_for_status(queue, first.id, "complete")
        assert new_loop_threads() == []
        later = coroutine.delay()
        wait_for_status(queue, later.id, "complete")
        assert len(new_loop_threads()) == 1
    assert queue.result(later.id) == "drovek-async-executor"
    assert queue.result(first.id) != "drovek-async-executor"


_seen = set()


# The bound is the pool's, not the store's: SQLite alone shows it.
@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
@pytest.mark.parametrize("concurrency, overlapped", [(1, [False, True]), (2, [True, True])])
def test_async_concurrency_bounds_coroutines_in_flight(store, concurrency, overlapped):
    queue = new_queue(store)
    _seen.clear()

    @queue.task(name="meet")
    async def meet(me, other):
        _seen.add(me)
        # Waits for the other job; it cannot come while this one holds the only permit.
        for _ in range(100):
            if other in _seen:
                return True
            await asyncio.sleep(0.02)
        return False

    jobs = [meet.delay("a", "b"), meet.delay("b", "a")]
    with running_worker(queue, async_concurrency=concurrency):
        for job in jobs:
            wait_for_status(queue, job.id, "complete")
    assert sorted(queue.result(job.id) for job in jobs) == overlapped


def test_result_sender_and_permit_outlive_the_worker(store, monkeypatch):
    captured = {}

    class Recording(executor_module.AsyncTaskExecutor):
        def __init__(self, sender, registry, queue_ref, concurrency):
            super().__init__(sender, registry, queue_ref, concurrency)
            captured["sender"], captured["concurrency"] = sender, concurrency

        def submit_job(self, *arguments):
            captured["permit"] = arguments[-1]
            return super().submit_job(*arguments)

    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", Recording)
    queue = new_queue(store)

    @queue.task(name="noop")
    async def noop():
        return None

    job = noop.delay()
    with running_worker(queue, async_concurrency=0):
        wait_for_status(queue, job.id, "complete")
    sender, permit = captured["sender"], captured["permit"]
    assert captured["concurrency"] == 1
    claim = ("worker", "token")
    # The worker is gone: reports are accepted (so callers stop retrying) and go nowhere.
    assert sender.try_report_success("x", "noop", None, 1, claim) is True
    assert sender.try_report_failure("x", "noop", "e", 0, 0, 1, False, False, claim) is True
    assert sender.try_report_cancelled("x", "noop", 1, claim=claim) is True
    with pytest.raises(TypeError):
        sender.try_report_success("x", "noop", "text", 1, claim)
    with pytest.raises(TypeError):
        sender.try_report_failure("x", "noop", "e", 0, 0, 1, 1, False, claim)
    # Every report names the claim its job ran under: none is built without.
    for report in (lambda: sender.try_report_success("x", "noop", None, 1),
                   lambda: sender.try_report_failure("x", "noop", "e", 0, 0, 1, False, False),
                   lambda: sender.try_report_cancelled("x", "noop", 1, None)):
        with pytest.raises(TypeError, match="claim"):
            report()
    assert permit.release() is None and permit.release() is None
    with pytest.raises(TypeError):
        type(permit)()


def test_worker_returns_while_a_coroutine_holds_the_only_permit(store):
    queue = new_queue(store)
    started = threading.Event()
    starts = []

    @queue.task(name="forever")
    async def forever():
        starts.append(1)
        started.set()
        await asyncio.sleep(3600)

    first, second = forever.delay(), forever.delay()
    thread = threading.Thread(target=queue.run_worker, kwargs={"drain_timeout_secs": 0, "async_concurrency": 1},
                              daemon=True)
    thread.start()
    wait_until(started.is_set, "the first coroutine")
    queue.request_shutdown()
    thread.join(DEADLINE_SECONDS)
    assert not thread.is_alive(), "run_worker did not return"
    # The first was left to recovery; the second, never started, is back in the queue.
    assert len(starts) == 1
    assert queue.get_job(first.id).status == "running"
    assert queue.get_job(second.id).status == "pending"


def test_coroutine_that_exits_fails_its_job_and_the_next_one_still_runs(store):
    queue = new_queue(store)

    @queue.task(name="quit", max_retries=0)
    async def quit_():
        raise SystemExit(3)

    @queue.task(name="after")
    async def after():
        return "still here"

    quitting = quit_.delay()
    with running_worker(queue, async_concurrency=1):
        dead = wait_for_status(queue, quitting.id, "dead")
        later = after.delay()
        wait_for_status(queue, later.id, "complete")
    assert "SystemExit: 3" in dead.error
    assert queue.result(later.id) == "still here"


def test_result_sender_answers_false_at_once_while_the_channel_is_full(store, monkeypatch):
    senders = []

    class Capturing(executor_module.AsyncTaskExecutor):
        def __init__(self, sender, registry, queue_ref, concurrency):
            super().__init__(sender, registry, queue_ref, concurrency)
            senders.append(sender)

    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", Capturing)
    # One thread gives a result channel of two; the listener runs on the
    # loop that drains it, so nothing is taken out while it reports.
    queue = new_queue(store, workers=1)
    answers = []

    def fill(kind, data):
        answers.extend(senders[0].try_report_cancelled(f"unknown-{n}", "none", 1, ("w", "t")) for n in range(3))

    queue.on(drovek.EventType.JOB_DEAD, fill)

    @queue.task(name="fails", max_retries=0)
    def fails():
        raise ValueError("no")

    fails.delay()
    with running_worker(queue):
        wait_until(lambda: answers, "the listener")
        wait_until(lambda: senders[0].try_report_cancelled("unknown-3", "none", 1, ("w", "t")), "room in the channel")
    assert answers == [True, True, False]
