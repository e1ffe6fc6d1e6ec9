"""Dead letters, replays, the archive and purges by age, and the retention preview."""

import json
import multiprocessing
import re
import time

import pytest

from drovek import _drovek
from store_access import Store
from test_worker_support import new_queue, running_worker, wait_for_status

DEAD_KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
             "dlq_retry_count"]


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def _dead(store, entry_id, failed_at, task="t", namespace=None, ttl=None):
    store.add_dead_letter(
        id=entry_id, original_job_id="o-" + entry_id, queue="q", task_name=task, payload=b"\x01", error="boom",
        retry_count=3, failed_at=failed_at, metadata='{"m":1}', notes=None, priority=0, max_retries=2,
        timeout_ms=1000, result_ttl_ms=ttl, namespace=namespace, dlq_retry_count=1)


def _dead_ids(queue):
    return sorted(entry["id"] for entry in queue.dead_letters(limit=10_000))


def test_dead_letter_pages(queue, store):
    for i in range(12):
        _dead(store, f"e{i:02}", 1000 + i)
    page = queue.dead_letters()
    assert [entry["id"] for entry in page] == [f"e{i:02}" for i in range(11, 1, -1)]
    assert list(page[0]) == DEAD_KEYS
    assert page[0] == {"id": "e11", "original_job_id": "o-e11", "queue": "q", "task_name": "t", "error": "boom",
                       "retry_count": 3, "failed_at": 1011, "metadata": '{"m":1}', "dlq_retry_count": 1}
    assert [e["id"] for e in queue.dead_letters_by_task("t", limit=2, offset=1)] == ["e10", "e09"]
    assert queue.dead_letters_by_task("other") == []

    seen, cursor = [], None
    while True:
        entries, cursor = queue.dead_letters_after(limit=5, after=cursor)
        seen += [e["id"] for e in entries]
        if cursor is None:
            break
    assert seen == [f"e{i:02}" for i in range(11, -1, -1)]
    entries, cursor = queue.dead_letters_after(limit=2)
    assert cursor == "1010:e10"
    assert queue.dead_letters_after(limit=0) == ([], None)


@pytest.mark.parametrize("call, message", [
    (lambda q: q.dead_letters(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_by_task("t", offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_after(limit=-1), "limit must be non-negative"),
    (lambda q: q.dead_letters_after(after="12"), "invalid cursor: 12"),
    (lambda q: q.dead_letters_after(after="-1:x"), "invalid cursor: -1:x"),
    (lambda q: q.dead_letters_after(after="5:"), "invalid cursor: 5:"),
    (lambda q: q.dead_letters_after(after="+:x"), "invalid cursor: +:x"),
    (lambda q: q.dead_letters_after(after="9223372036854775808:x"), "invalid cursor: 9223372036854775808:x"),
    (lambda q: q.replay_job("nope"), "Job not found: nope"),
    (lambda q: q.dry_run_retention({"task_logs": -1}), "retention windows must be non-negative"),
    (lambda q: q.dry_run_retention({"logs": 1}), "unknown retention table 'logs'"),
])
def test_argument_errors(store, queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


def test_cursor_forms_that_parse(queue, store):
    _dead(store, "a:b", 5)
    assert queue.dead_letters_after(after="-0:zz")[0] == []
    assert [e["id"] for e in queue.dead_letters_after(after="+6:a")[0]] == ["a:b"]


def test_retry_delete_and_purges(queue, store):
    scoped = _drovek.PyQueue(**store.options, namespace="ns")
    _dead(store, "r", 1)
    _dead(store, "mine", 2, namespace="ns")
    _dead(store, "x1", 3, task="x", namespace="other")
    _dead(store, "x2", 4, task="x")
    new_id = queue.retry_dead("r")
    assert new_id == "r" and queue.get_job(new_id).status == "pending"
    # The entry is gone, and its job tells a second retry what became of it;
    # a queue of another namespace sees neither.
    with pytest.raises(RuntimeError, match="^dead letter r was already retried: it is the job of the same id, now "
                                           "pending$"):
        queue.retry_dead("r")
    with pytest.raises(RuntimeError, match="^job not found: r$"):
        scoped.retry_dead("r")
    assert scoped.delete_dead("x2") is False
    assert scoped.delete_dead("mine") is True
    assert queue.purge_dead_by_task("x") == 2
    assert _dead_ids(queue) == []

    now_ms = int(time.time() * 1000)
    _dead(store, "past", now_ms - 60_000, ttl=2**63 - 1)
    _dead(store, "future", now_ms + 3_600_000)
    assert queue.purge_dead(2**62) == 0  # the age saturates: the cut-off lies before every entry
    assert queue.purge_dead(0) == 1
    assert _dead_ids(queue) == ["future"]
    assert queue.purge_dead(-7200) == 1


def test_retrying_a_dead_jobs_own_id_points_to_its_dead_letter(store):
    queue = new_queue(store)

    @queue.task(name="fails", max_retries=0)
    def fails():
        raise RuntimeError("boom")

    dead = fails.delay()
    with running_worker(queue):
        wait_for_status(queue, dead.id, "dead")
    [entry] = queue.dead_letters()
    assert entry["original_job_id"] == dead.id and entry["id"] != dead.id
    # Each message begins as the store says it, then says where to look.
    elsewhere = _drovek.PyQueue(**store.options, namespace="elsewhere")
    for asked, dead_id, message in [
        (queue, dead.id,
         f"job not found: {dead.id}; it is the id of a job, now dead, and its dead letter has an id of its own: "
         f"dead_letters() lists it with original_job_id {dead.id} until it is retried, deleted or purged"),
        (queue, "no-such-id", "job not found: no-such-id"),
        # A queue of another namespace sees neither the entry nor the job.
        (elsewhere, dead.id, f"job not found: {dead.id}"),
        (elsewhere, entry["id"], f"job not found: {entry['id']}"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            asked.retry_dead(dead_id)
        assert str(raised.value) == message
    # The id it points to is the one to retry.
    assert queue.retry_dead(entry["id"]) == entry["id"]
    assert queue.get_job(entry["id"]).status == "pending"


def _dead_letter_racer(store_json, call, entry_ids, barrier, results):
    """Calls ``call`` ("retry_dead" or "delete_dead") on each entry in turn,
    meeting its partner before each, so that the two act on it at once."""
    queue = _drovek.PyQueue(**Store.from_json(store_json).options)
    for entry_id in entry_ids:
        barrier.wait(60)
        try:
            results.put((call, entry_id, getattr(queue, call)(entry_id)))
        except RuntimeError as error:
            results.put((call, entry_id, str(error)))


def _race_on_dead_letters(store, calls, entries):
    """What each call answered for each entry, once both processes are done."""
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(len(calls)), context.Queue()
    racers = [context.Process(target=_dead_letter_racer, args=(store.to_json(), call, entries, barrier, results))
              for call in calls]
    for racer in racers:
        racer.start()
    outcomes = [results.get(timeout=120) for _ in range(len(calls) * len(entries))]
    for racer in racers:
        racer.join(60)
        assert racer.exitcode == 0
    return outcomes


def test_two_processes_retrying_one_entry_make_one_job(queue, store):
    entries = [f"race{i}" for i in range(20)]
    for i, entry_id in enumerate(entries):
        _dead(store, entry_id, i)
    outcomes = _race_on_dead_letters(store, ["retry_dead", "retry_dead"], entries)
    made = [answer for _, entry_id, answer in outcomes if answer == entry_id]
    errors = [answer for _, entry_id, answer in outcomes if answer != entry_id]
    assert len(made) == len(entries) and len(errors) == len(entries)
    assert all(re.fullmatch(r"dead letter race\d+ was already retried: it is the job of the same id, now pending", error)
               for error in errors), errors
    stored = queue.list_jobs(limit=10_000)
    assert sorted(job.id for job in stored) == sorted(made)
    assert {job.status for job in stored} == {"pending"}
    assert _dead_ids(queue) == []


def test_a_retry_and_a_delete_of_one_entry_at_once_take_effect_once(queue, store):
    entries = [f"contested{i}" for i in range(40)]
    for i, entry_id in enumerate(entries):
        _dead(store, entry_id, i)
    answers = {(call, entry_id): answer
               for call, entry_id, answer in _race_on_dead_letters(store, ["retry_dead", "delete_dead"], entries)}
    queued = set()
    for entry_id in entries:
        # The work is queued under the entry's id and the delete finds
        # nothing, or the entry is deleted and the retry finds nothing.
        retried, deleted = answers["retry_dead", entry_id], answers["delete_dead", entry_id]
        assert (retried, deleted) in [(entry_id, False), (f"job not found: {entry_id}", True)], (
            entry_id, retried, deleted)
        if retried == entry_id:
            queued.add(entry_id)
    assert {job.id: job.status for job in queue.list_jobs(limit=10_000)} == dict.fromkeys(queued, "pending")
    assert _dead_ids(queue) == []


def test_replay_and_its_history(queue, store):
    scoped = _drovek.PyQueue(**store.options, namespace="ns")
    job = scoped.enqueue("t", b"work", priority=3, notes="n", metadata='{"gone":1}')
    store.set_job(job.id, status=4, error="boom")
    replay_id = scoped.replay_job(job.id)
    replay = scoped.get_job(replay_id)
    assert (replay.status, replay.payload_bytes, replay.priority, replay.notes, replay.retry_count) == (
        "pending", b"work", 3, "n", 0)
    assert json.loads(replay.metadata) == {"replayed_from": job.id}
    with pytest.raises(ValueError, match="Job not found"):
        queue.replay_job("missing")
    [row] = queue.get_replay_history(job.id)
    assert list(row) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]
    assert (row["original_job_id"], row["replay_job_id"], row["original_error"], row["replay_error"]) == (
        job.id, replay_id, "boom", None)
    assert queue.get_replay_history(replay_id) == []


def test_requeue_job(queue, store):
    job = queue.enqueue("t", b"")
    assert queue.requeue_job(job.id) is False
    store.set_job(job.id, status=1)
    assert queue.requeue_job(job.id) is True
    assert queue.get_job(job.id).status == "pending"
    assert queue.requeue_job("missing") is False


def test_archive_then_purge_completed(queue, store):
    done, dead, waiting = (queue.enqueue("t", b"") for _ in range(3))
    store.set_job(done.id, status=2, completed_at=1)
    store.set_job(dead.id, status=4, completed_at=1)
    assert queue.archive_old_jobs(2**62) == 0
    assert queue.archive_old_jobs(0) == 2
    assert queue.get_job(waiting.id).status == "pending"
    assert queue.purge_completed(0) == 1
    assert queue.get_job(done.id) is None
    assert queue.get_job(dead.id).status == "dead"


def test_retention_preview(queue, store):
    now_ms = int(time.time() * 1000)
    _dead(store, "old", now_ms - 3_600_000)
    _dead(store, "new", now_ms)
    disabled = json.loads(queue.dry_run_retention({}))
    assert disabled["enabled"] is False and disabled["total"] == 0
    configured = json.loads(queue.dry_run_retention({"dead_letter": 60}))
    assert configured["enabled"] is True and configured["defaulted"] is False
    assert configured["windows"]["dead_letter_ttl_ms"] == 60_000
    assert configured["windows"]["archived_jobs_ttl_ms"] is None
    assert (configured["counts"]["dead_letter"], configured["total"]) == (1, 1)
    # A preview deletes nothing.
    assert _dead_ids(queue) == ["new", "old"]
    assert json.loads(queue.dry_run_retention())["defaulted"] is True
    assert queue.effective_retention() is None
