"""Job events and middleware hooks for retried, dead-lettered and cancelled jobs."""

import logging

import pytest

import drovek
from drovek import EventType, TaskCancelledError
from test_worker_support import new_queue, running_worker, wait_for_status, wait_until


class Recorder(drovek.Middleware):
    def __init__(self, calls):
        self.calls = calls

    def on_retry(self, ctx, exception, retry_count):
        self.calls.append(("on_retry", vars(ctx).copy(), type(exception), str(exception), retry_count))

    def on_dead_letter(self, ctx, exception):
        self.calls.append(("on_dead_letter", vars(ctx).copy(), type(exception), str(exception)))

    def on_cancel(self, ctx):
        self.calls.append(("on_cancel", vars(ctx).copy()))


def _listen(queue):
    events = []
    for event_type in EventType:
        queue.on(event_type, lambda kind, data: events.append((kind, data)))
    return events


def test_failing_task_is_retried_then_dead_lettered_with_its_error(store):
    calls = []
    queue = new_queue(store, middleware=[Recorder(calls)])
    events = _listen(queue)

    @queue.task(name="flaky", max_retries=1, retry_delays=[0])
    def flaky():
        raise ValueError("boom")

    job = flaky.delay()
    with running_worker(queue):
        dead = wait_for_status(queue, job.id, "dead")
        wait_until(lambda: len(events) == 2, "both events")

    assert "ValueError: boom" in dead.error and "Traceback" in dead.error
    assert dead.retry_count == 1
    attempts = queue.get_job_errors(job.id)
    assert [attempt["attempt"] for attempt in attempts] == [0, 1]
    assert all("ValueError: boom" in attempt["error"] for attempt in attempts)

    (retrying, retry_data), (dead, dead_data) = events
    assert retrying is EventType.JOB_RETRYING and dead is EventType.JOB_DEAD
    assert list(retry_data) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert list(dead_data) == ["job_id", "task_name", "error", "duration_ms"]
    assert (retry_data["job_id"], retry_data["task_name"], retry_data["retry_count"]) == (job.id, "flaky", 0)
    assert dead_data["job_id"] == job.id and "ValueError: boom" in dead_data["error"]

    context = {"id": job.id, "task_name": "flaky", "queue_name": "default", "retry_count": 0}
    assert [call[0] for call in calls] == ["on_retry", "on_dead_letter"]
    assert calls[0][1] == context and calls[0][2] is RuntimeError and calls[0][4] == 0
    assert calls[0][3] == retry_data["error"]
    assert calls[1][1] == context and calls[1][3] == dead_data["error"]


@pytest.mark.parametrize(
    "filters, raised, attempts",
    [
        ({"dont_retry_on": [ValueError]}, ValueError, 1),
        ({"dont_retry_on": [ValueError], "retry_on": [Exception]}, KeyError, 3),
        ({"retry_on": [TimeoutError]}, ValueError, 1),
        ({"retry_on": [LookupError]}, KeyError, 3),
    ],
)
def test_retry_filters_decide_which_failures_run_again(sqlite_path, filters, raised, attempts):
    queue = new_queue(sqlite_path)

    @queue.task(name="filtered", max_retries=2, retry_delays=[0, 0], **filters)
    def filtered():
        raise raised("no")

    job = filtered.delay()
    with running_worker(queue):
        dead = wait_for_status(queue, job.id, "dead")
    # Each attempt after the first was a retry.
    assert dead.retry_count == attempts - 1


def test_task_cancelled_error_ends_the_job_cancelled(store):
    calls = []
    queue = new_queue(store, middleware=[Recorder(calls)])
    events = _listen(queue)

    class Stopped(TaskCancelledError):
        pass

    @queue.task(name="quits")
    def quits():
        raise Stopped("enough")

    job = quits.delay()
    with running_worker(queue):
        wait_for_status(queue, job.id, "cancelled")
        wait_until(lambda: events, "the event")
    # A cancel records no failed attempt.
    assert queue.get_job_errors(job.id) == []
    [(kind, data)] = events
    assert kind is EventType.JOB_CANCELLED
    assert list(data) == ["job_id", "task_name", "duration_ms"] and data["job_id"] == job.id
    assert calls == [("on_cancel", {"id": job.id, "task_name": "quits", "queue_name": "default", "retry_count": 0})]


def test_unregistered_task_fails_with_its_name(sqlite_path):
    queue = new_queue(sqlite_path)
    job = queue.enqueue("nowhere.to_be_found", b"", max_retries=0)
    with running_worker(queue):
        error = wait_for_status(queue, job.id, "dead").error
    assert "KeyError" in error and "task 'nowhere.to_be_found' not registered" in error


def test_raising_hook_is_logged_once_and_the_next_middleware_runs(sqlite_path, caplog):
    calls = []

    class Broken(drovek.Middleware):
        def on_dead_letter(self, ctx, exception):
            raise ValueError("hook broke")

    class Bare:
        pass

    queue = new_queue(sqlite_path, middleware=[Broken(), Bare(), Recorder(calls)])

    @queue.task(name="doomed", max_retries=0)
    def doomed():
        raise OSError("disk")

    job = doomed.delay()
    with caplog.at_level(logging.WARNING, logger="drovek"):
        with running_worker(queue):
            wait_until(lambda: calls, "the last middleware's hook")
    warnings = [record.getMessage() for record in caplog.records if record.name == "drovek"]
    assert warnings == [
        "middleware on_dead_letter() error: ValueError: hook broke",
        "middleware on_dead_letter() error: AttributeError: 'Bare' object has no attribute 'on_dead_letter'",
    ]
    assert calls[0][0] == "on_dead_letter" and calls[0][1]["id"] == job.id


def test_failing_middleware_chain_is_logged_after_the_event(sqlite_path, caplog, monkeypatch):
    calls = []
    queue = new_queue(sqlite_path, middleware=[Recorder(calls)])
    events = _listen(queue)

    def no_chain(task_name):
        raise LookupError(f"no chain for {task_name}")

    monkeypatch.setattr(queue, "_get_middleware_chain", no_chain)

    @queue.task(name="lonely")
    def lonely():
        raise TaskCancelledError()

    job = lonely.delay()
    with caplog.at_level(logging.ERROR, logger="drovek"):
        with running_worker(queue):
            wait_for_status(queue, job.id, "cancelled")
            wait_until(lambda: [r for r in caplog.records if r.name == "drovek.worker"], "the error record")
    errors = [r.getMessage() for r in caplog.records if r.name == "drovek.worker"]
    assert errors == ["[drovek] middleware dispatch error: LookupError: no chain for lonely"]
    assert [kind for kind, _ in events] == [EventType.JOB_CANCELLED]
    assert calls == []
