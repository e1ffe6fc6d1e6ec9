"""Queue control (pause, resume, purge, revoke) and the circuit-breaker listing, through the queue's own methods."""

import inspect
import time

import pytest

from drovek import _drovek
from test_worker_support import new_queue, running_worker, wait_for_status

INT64_MAX = 2**63 - 1

# The worker reads the paused queues at most once a second.
PAUSE_SHOWS_WITHIN_SECONDS = 1.5


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


@pytest.mark.parametrize("name, signature", [
    ("pause_queue", "(self, /, queue_name)"),
    ("resume_queue", "(self, /, queue_name)"),
    ("list_paused_queues", "(self, /)"),
    ("purge_queue", "(self, /, queue_name)"),
    ("revoke_task", "(self, /, task_name)"),
    ("list_circuit_breakers", "(self, /)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(_drovek.PyQueue, name))) == signature


def test_paused_queues_are_listed_once_until_resumed(queue):
    assert queue.list_paused_queues() == []
    assert queue.resume_queue("mail") is None  # never paused: nothing to do
    assert queue.pause_queue("mail") is None
    queue.pause_queue("mail")
    queue.pause_queue("reports")
    assert sorted(queue.list_paused_queues()) == ["mail", "reports"]
    queue.resume_queue("mail")
    assert queue.list_paused_queues() == ["reports"]
    with pytest.raises(TypeError):
        queue.pause_queue(b"mail")


def test_a_paused_queue_waits_under_a_running_worker_while_others_run(store):
    queue = new_queue(store)

    @queue.task(queue="mail")
    def send(n):
        return n

    @queue.task(queue="other")
    def tally(n):
        return n

    with running_worker(queue, queues=["mail", "other"]):
        # The worker is serving both queues before anything is paused.
        wait_for_status(queue, send.delay(0).id, "complete")
        queue.pause_queue("mail")
        time.sleep(PAUSE_SHOWS_WITHIN_SECONDS)
        held = [send.delay(n) for n in range(3)]
        # Other queues keep running meanwhile, for longer than a refresh.
        for n in range(3):
            wait_for_status(queue, tally.delay(n).id, "complete")
        time.sleep(PAUSE_SHOWS_WITHIN_SECONDS)
        wait_for_status(queue, tally.delay(99).id, "complete")
        assert [queue.get_job(job.id).status for job in held] == ["pending"] * 3

        queue.resume_queue("mail")
        for n, job in enumerate(held):
            wait_for_status(queue, job.id, "complete")
            assert queue.result(job.id) == n


@pytest.mark.parametrize("method, argument, reason", [
    ("purge_queue", "mail", "purged"),
    ("revoke_task", "send", "revoked"),
])
def test_purge_and_revoke_cancel_only_pending_jobs(store, queue, method, argument, reason):
    # Pending jobs of every namespace match; running ones and the others do not.
    other_namespace = _drovek.PyQueue(**store.options, namespace="tenant")
    matching = [queue.enqueue("send", b"p", queue="mail") for _ in range(3)]
    matching.append(other_namespace.enqueue("send", b"p", queue="mail"))
    running = queue.enqueue("send", b"p", queue="mail")
    store.set_job(running.id, status=1, started_at=1)
    kept = [queue.enqueue("other", b"p", queue="elsewhere")]
    waiting = queue.enqueue("follow", b"p", queue="elsewhere", depends_on=[matching[0].id])

    assert getattr(queue, method)(argument) == len(matching)
    for job in matching:
        stored = queue.get_job(job.id) or other_namespace.get_job(job.id)
        assert (stored.status, stored.error) == ("cancelled", reason)
    assert queue.get_job(running.id).status == "running"
    assert [queue.get_job(job.id).status for job in kept] == ["pending"]
    follower = queue.get_job(waiting.id)
    assert (follower.status, follower.error) == ("cancelled", f"dependency cancelled: {matching[0].id}")
    assert getattr(queue, method)(argument) == 0


def test_circuit_breakers_are_listed_with_their_state_names(store, queue):
    assert queue.list_circuit_breakers() == []
    rows = [
        ("closed", 0, 1, 10, None, None),
        ("open", 1, 5, 20, 30, None),
        ("half", 2, 5, 20, 30, 40),
        ("unknown", 7, 0, None, None, None),
    ]
    for task, state, failures, last_failure, opened, half_open in rows:
        store.add_circuit_breaker(
            task_name=task, state=state, failure_count=failures, last_failure_at=last_failure, opened_at=opened,
            half_open_at=half_open, threshold=5, window_ms=60000, cooldown_ms=INT64_MAX, half_open_max_probes=3,
            half_open_success_rate=0.5, half_open_probe_count=1, half_open_success_count=2, half_open_failure_count=3)

    listed = sorted(queue.list_circuit_breakers(), key=lambda breaker: breaker["task_name"])
    assert [list(breaker) for breaker in listed] == [
        ["task_name", "state", "failure_count", "last_failure_at", "opened_at", "threshold", "window_ms",
         "cooldown_ms"]] * 4
    assert [tuple(breaker.values()) for breaker in listed] == [
        ("closed", "closed", 1, 10, None, 5, 60000, INT64_MAX),
        ("half", "half_open", 5, 20, 30, 5, 60000, INT64_MAX),
        ("open", "open", 5, 20, 30, 5, 60000, INT64_MAX),
        ("unknown", "closed", 0, None, None, 5, 60000, INT64_MAX),
    ]
