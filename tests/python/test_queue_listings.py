"""Job listings, cursors and status counts, on every store."""

import time

import pytest

from drovek import _drovek

STATUS_HINT = "Use: pending, running, complete, failed, dead, cancelled"
COUNT_KEYS = ["pending", "running", "completed", "failed", "dead", "cancelled"]


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def _place(store, job, job_id, created_at):
    # Ids and creation instants are chosen by the store; the cases need
    # their own to meet on one instant and to sort in a known order.
    store.place_job(job.id, job_id, created_at)


def _walk(fetch, limit):
    """Every page of a keyset listing, each asked for after the last one's cursor."""
    seen, after = [], None
    for _ in range(50):
        jobs, after = fetch(limit=limit, after=after)
        seen.append([job.id for job in jobs])
        if after is None:
            return seen
    raise AssertionError("the pages never ended")


@pytest.mark.parametrize(
    "call, message",
    [
        # The limit checks come first, whatever else is wrong.
        (lambda q: q.list_jobs(status="bogus", limit=-1), "limit and offset must be non-negative"),
        (lambda q: q.list_jobs(offset=-1), "limit and offset must be non-negative"),
        (lambda q: q.list_jobs_filtered(status="bogus", offset=-1), "limit and offset must be non-negative"),
        (lambda q: q.list_archived(limit=-1), "limit and offset must be non-negative"),
        (lambda q: q.list_jobs_after(status="bogus", limit=-1, after="bad"), "limit must be non-negative"),
        (lambda q: q.list_jobs_filtered_after(limit=-1, after="bad"), "limit must be non-negative"),
        (lambda q: q.list_archived_after(limit=-1, after="bad"), "limit must be non-negative"),
        # Then the status, exact and case-sensitive, before the cursor.
        (lambda q: q.list_jobs(status="Pending"), f"Invalid status: Pending. {STATUS_HINT}"),
        (lambda q: q.list_jobs_after(status="done", after="bad"), f"Invalid status: done. {STATUS_HINT}"),
        (lambda q: q.list_jobs_filtered(status=""), f"Invalid status: . {STATUS_HINT}"),
    ],
)
def test_argument_checks_raise_value_errors(queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "cursor", ["nocolon", "12:", "-5:x", "abc:x", ":x", "+:x", "-:x", "1x:y", " 12:x", "+-1:x", "9223372036854775808:x"]
)
def test_malformed_cursors_are_refused(queue, cursor):
    for listing in (queue.list_jobs_after, queue.list_jobs_filtered_after, queue.list_archived_after):
        with pytest.raises(ValueError) as raised:
            listing(after=cursor)
        assert str(raised.value) == f"invalid cursor: {cursor}"


def test_a_cursor_is_the_sort_key_and_everything_after_the_first_colon(queue, store):
    for job_id, created_at in [("a:c", 12), ("a:b", 12), ("a:a", 12), ("z", 11), ("y", 0)]:
        _place(store, queue.enqueue("t", b""), job_id, created_at)
    cases = [("12:abc", ["a:c", "a:b", "a:a", "z", "y"]), ("+12:a:b", ["a:a", "z", "y"]),
             ("-0:x", []), ("12:a:a", ["z", "y"]), ("9223372036854775807:x", ["a:c", "a:b", "a:a", "z", "y"])]
    for cursor, expected in cases:
        jobs, _ = queue.list_jobs_after(after=cursor)
        assert [job.id for job in jobs] == expected, cursor


def test_keyset_pages_across_one_instant_lose_and_repeat_nothing(queue, store):
    mine = _drovek.PyQueue(**store.options, namespace="mine")
    theirs = _drovek.PyQueue(**store.options, namespace="theirs")
    for letter in "abcdefg":
        _place(store, mine.enqueue("t", b"x", metadata='{"tag": "100%"}'), letter, 1000)
        _place(store, theirs.enqueue("t", b"x", metadata='{"tag": "100%"}'), letter + "x", 1000)
    for letter in "bdf":
        assert mine.cancel_job(letter) is True  # now archived, same instant
    _place(store, mine.enqueue("t", b"", metadata='{"tag": "100"}'), "newest", 2000)

    # The namespace argument, not the queue's own, scopes a listing.
    fetch = lambda **kw: queue.list_jobs_after(namespace="mine", **kw)
    assert _walk(fetch, 3) == [["newest", "g", "f"], ["e", "d", "c"], ["b", "a"]]
    # A full last page still carries a cursor; the page after it is empty.
    assert _walk(fetch, 4) == [["newest", "g", "f", "e"], ["d", "c", "b", "a"], []]
    fetch = lambda **kw: theirs.list_jobs_filtered_after(namespace="mine", metadata_like="100%", **kw)
    assert _walk(fetch, 2) == [["g", "f"], ["e", "d"], ["c", "b"], ["a"]]
    fetch = lambda **kw: queue.list_jobs_filtered_after(namespace="mine", status="cancelled", **kw)
    assert _walk(fetch, 2) == [["f", "d"], ["b"]]

    jobs, cursor = queue.list_jobs_after(limit=2, namespace="mine")
    assert cursor == f"{jobs[-1].created_at}:{jobs[-1].id}" == "1000:g"
    assert queue.list_jobs_after(limit=0) == ([], None)
    assert len(queue.list_jobs(limit=100)) == 15  # every namespace without the argument
    # Offset pages put a live job before an archived one of the same instant.
    # Within each, the SQL stores order by id, newest first; Redis keeps its
    # indexes' order: live jobs by id, archived ones as they were archived.
    expected = ["g", "b", "d"] if store.backend == "redis" else ["a", "f", "d"]
    assert [job.id for job in queue.list_jobs(namespace="mine", limit=3, offset=4)] == expected


def test_filters_match_names_and_patterns_literally(queue, store):
    hostile = "it's\"; DROP TABLE jobs; --%_"
    literal = queue.enqueue("t", b"", queue=hostile, metadata="50%_off")
    decoy = queue.enqueue("t", b"", queue="it's", metadata="50abcoff")
    failed = queue.enqueue(hostile, b"")
    store.set_job(failed.id, error="quota 100%_used")
    store.set_job(decoy.id, error="quota 100 fully used")

    def ids(jobs):
        return sorted(job.id for job in jobs)

    assert ids(queue.list_jobs(queue=hostile)) == [literal.id]
    assert ids(queue.list_jobs(task_name=hostile)) == [failed.id]
    assert ids(queue.list_jobs_filtered(metadata_like="50%_off")) == [literal.id]
    assert ids(queue.list_jobs_filtered(metadata_like="%")) == [literal.id]
    assert ids(queue.list_jobs_filtered(error_like="100%_")) == [failed.id]
    assert ids(queue.list_jobs_filtered(error_like="")) == ids([failed, decoy])
    jobs, _ = queue.list_jobs_filtered_after(queue=hostile, metadata_like="_")
    assert ids(jobs) == [literal.id]
    # SQLite's LIKE ignores the case of ASCII letters; PostgreSQL's and the Redis listing's do not.
    upper = ids(queue.list_jobs_filtered(metadata_like="OFF"))
    assert upper == (ids([literal, decoy]) if store.backend == "sqlite" else [])

    assert queue.list_jobs_filtered(created_after=literal.created_at, created_before=literal.created_at)
    assert queue.list_jobs_filtered(created_before=literal.created_at - 1) == []


def test_status_filters_and_what_a_listed_job_holds(queue, store):
    done = queue.enqueue("t", b"payload")
    left = queue.enqueue("t", b"payload")
    waiting = queue.enqueue("t", b"payload")
    queue.cancel_job(done.id)
    store.set_job(done.id, status=2, result=b"result")
    store.set_job(left.id, status=2)  # finished, not yet swept

    for status in ("complete", "completed"):
        assert [job.id for job in queue.list_jobs(status=status)] == [done.id]
    assert [job.id for job in queue.list_jobs(status="pending")] == [waiting.id]
    assert sorted(job.id for job in queue.list_jobs()) == sorted([done.id, left.id, waiting.id])
    for job in queue.list_jobs() + queue.list_archived():
        assert job.payload_bytes == b"" and job.result_bytes is None
    assert queue.get_job(done.id).result_bytes == b"result"


# Archived records get their ids and instants here in SQL: on Redis they
# stand in the archive's indexes too, scored by them.
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_archive_pages_follow_completion_within_the_queue_namespace(store):
    mine = _drovek.PyQueue(**store.options, namespace="mine")
    theirs = _drovek.PyQueue(**store.options, namespace="theirs")
    for letter in "abcde":
        for queue, job_id in ((mine, letter), (theirs, letter + "x")):
            job = queue.enqueue("t", b"")
            queue.cancel_job(job.id)
            store.execute("UPDATE archived_jobs SET id = ?, created_at = 5 WHERE id = ?", (job_id, job.id))
    store.execute("UPDATE archived_jobs SET completed_at = 700")
    store.execute("UPDATE archived_jobs SET completed_at = 900 WHERE id = 'a'")

    assert [job.id for job in mine.list_archived()] == ["a", "e", "d", "c", "b"]
    assert [job.id for job in mine.list_archived(limit=2, offset=1)] == ["e", "d"]
    assert _walk(mine.list_archived_after, 2) == [["a", "e"], ["d", "c"], ["b"]]
    assert mine.list_archived_after(limit=1)[1] == "900:a"
    assert mine.list_archived_after(limit=0) == ([], None)

    # An archived job without a completion instant hands on its creation one.
    lone = _drovek.PyQueue(**store.options, namespace="lone")
    job = lone.enqueue("t", b"")
    lone.cancel_job(job.id)
    store.execute("UPDATE archived_jobs SET completed_at = NULL WHERE id = ?", (job.id,))
    assert lone.list_archived_after(limit=1)[1] == f"{job.created_at}:{job.id}"


def test_archive_pages_walk_the_namespaces_finished_jobs_newest_first(store):
    # The archive as the stores' own moves leave it, ids and instants theirs.
    mine = _drovek.PyQueue(**store.options, namespace="mine")
    theirs = _drovek.PyQueue(**store.options, namespace="theirs")
    finished = []
    for _ in range(5):
        for queue in (mine, theirs):
            job = queue.enqueue("t", b"")
            queue.cancel_job(job.id)
            if queue is mine:
                finished.insert(0, queue.get_job(job.id))
            time.sleep(0.003)  # one finishing instant each
    newest_first = [job.id for job in finished]

    assert [job.id for job in mine.list_archived()] == newest_first
    assert [job.id for job in mine.list_archived(limit=2, offset=3)] == newest_first[3:]
    assert _walk(mine.list_archived_after, 2) == [newest_first[:2], newest_first[2:4], newest_first[4:]]
    assert mine.list_archived_after(limit=1)[1] == f"{finished[0].completed_at}:{finished[0].id}"
    cursor = f"{finished[2].completed_at}:{finished[2].id}"
    assert [job.id for job in mine.list_archived_after(after=cursor)[0]] == newest_first[3:]
    assert len(_drovek.PyQueue(**store.options).list_archived(limit=100)) == 10


def test_statistics_are_six_counts_of_live_and_archived_jobs(store):
    plain = _drovek.PyQueue(**store.options)
    scoped = _drovek.PyQueue(**store.options, namespace="a")
    assert list(plain.stats().items()) == [(key, 0) for key in COUNT_KEYS]
    assert plain.stats_all_queues() == {}
    assert plain.count_pending_by_queue("default") == 0

    scoped.enqueue("t", b"")
    scoped.enqueue("t", b"", queue="mail", delay_seconds=3600)
    plain.enqueue("t", b"")
    running = scoped.enqueue("t", b"")
    store.set_job(running.id, status=1)
    for _ in range(2):
        scoped.cancel_job(scoped.enqueue("t", b"").id)
    left = scoped.enqueue("t", b"")
    archived = scoped.enqueue("t", b"")
    scoped.cancel_job(archived.id)
    store.set_job(archived.id, status=2)
    if store.backend == "redis":
        # Redis archives a job in the move that finishes it: none is left
        # among the active ones, which its counts do not read for finished jobs.
        scoped.cancel_job(left.id)
    store.set_job(left.id, status=2)  # finished, not yet swept

    def counts(*values):
        return dict(zip(COUNT_KEYS, values))

    assert plain.stats() == counts(3, 1, 2, 0, 0, 2)
    assert list(scoped.stats()) == COUNT_KEYS
    assert scoped.stats() == counts(2, 1, 2, 0, 0, 2)
    assert scoped.stats_by_queue("default") == counts(1, 1, 2, 0, 0, 2)
    assert _drovek.PyQueue(**store.options, namespace="b").stats() == counts(0, 0, 0, 0, 0, 0)
    every = plain.stats_all_queues()
    assert every == {"default": counts(2, 1, 2, 0, 0, 2), "mail": counts(1, 0, 0, 0, 0, 0)}
    assert all(list(inner) == COUNT_KEYS for inner in every.values())
    assert scoped.stats_all_queues()["default"] == counts(1, 1, 2, 0, 0, 2)
    # Every namespace, jobs due later included.
    assert scoped.count_pending_by_queue("default") == 2
    assert _drovek.PyQueue(**store.options, namespace="b").count_pending_by_queue(queue_name="mail") == 1
