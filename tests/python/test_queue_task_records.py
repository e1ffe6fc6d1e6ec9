"""Task logs, metrics and job errors read and written through the queue."""

import time

import pytest

from drovek import _drovek

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

LOG_KEYS = ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
METRIC_KEYS = ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", "recorded_at"]
ERROR_KEYS = ["id", "job_id", "attempt", "error", "failed_at"]


# Logs and metrics are written here straight into their tables: on Redis
# they have no store yet (the refusals are in test_redis_queue.py).
SQL_STORES = pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)


@pytest.fixture
def queues(store):
    """The same store seen without a namespace, and from namespaces "a" and "b"."""
    return (_drovek.PyQueue(**store.options), _drovek.PyQueue(**store.options, namespace="a"),
            _drovek.PyQueue(**store.options, namespace="b"))


def _now_ms():
    return time.time_ns() // 1_000_000


def _log(store, log_id, logged_at, task="t", level="info", namespace=None, job_id="j"):
    store.execute(
        "INSERT INTO task_logs (id, job_id, task_name, level, message, extra, logged_at, namespace) "
        "VALUES (?, ?, ?, ?, ?, NULL, ?, ?)",
        (log_id, job_id, task, level, "message " + log_id, logged_at, namespace))


def _metric(store, metric_id, recorded_at, task="t", namespace=None, succeeded=True):
    store.execute(
        "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
        "namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        (metric_id, task, "job-" + metric_id, 1500, 64, succeeded, recorded_at, namespace))


def _ids(records):
    return [record["id"] for record in records]


def test_written_logs_read_back_per_job_within_the_namespace(queues, store):
    plain, in_a, in_b = queues
    before = _now_ms()
    in_a.write_task_log("j", "mail", "info", "first")
    time.sleep(0.002)
    plain.write_task_log("j", "mail", "warning", "second", extra='{"to": "x@example.com"}')
    time.sleep(0.002)
    in_b.write_task_log("j", "mail", "info", "third", extra="")
    time.sleep(0.002)
    in_a.write_task_log(job_id="j", task_name="sms", level="error", message="fourth", extra=None)
    in_a.write_task_log("other", "mail", "info", "elsewhere")
    after = _now_ms()

    every = plain.get_task_logs("j")
    assert [line["message"] for line in every] == ["first", "second", "third", "fourth"]
    assert list(every[1]) == LOG_KEYS
    second = every[1]
    assert (second["job_id"], second["task_name"], second["level"], second["extra"]) == (
        "j", "mail", "warning", '{"to": "x@example.com"}')
    assert len(second["id"]) == 36 and before <= second["logged_at"] <= after
    # None and the empty text are told apart.
    assert [line["extra"] for line in every] == [None, '{"to": "x@example.com"}', "", None]

    assert [line["message"] for line in in_a.get_task_logs("j")] == ["first", "fourth"]
    assert [line["message"] for line in in_b.get_task_logs("j")] == ["third"]
    assert in_a.get_task_logs("missing") == []
    # The writer's namespace is what is stored.
    assert store.task_log_namespaces("j") == [("first", "a"), ("second", None), ("third", "b"), ("fourth", "a")]


@SQL_STORES
def test_query_task_logs_filters_newest_first(queues, store):
    plain, in_a, _ = queues
    now = _now_ms()
    _log(store, "recent", now - 10_000, namespace="a")
    _log(store, "older", now - 100_000, task="sms", namespace="a")
    _log(store, "loud", now - 20_000, level="ERROR", namespace="a")
    _log(store, "lower", now - 30_000, level="error", namespace="a")
    _log(store, "unscoped", now - 5_000)
    _log(store, "stale", now - 3_700_000, namespace="a")
    _log(store, "epoch", 0, namespace="a")
    _log(store, "ahead", now + 10_000_000, namespace="a")
    _log(store, "last", INT64_MAX, namespace="a")

    cases = [
        (plain, {}, ["last", "ahead", "unscoped", "recent", "loud", "lower", "older"]),
        (in_a, {}, ["last", "ahead", "recent", "loud", "lower", "older"]),
        (in_a, {"task_name": "sms"}, ["older"]),
        (in_a, {"level": "error"}, ["lower"]),
        (in_a, {"task_name": "t", "level": "ERROR"}, ["loud"]),
        (in_a, {"since_seconds": 15}, ["last", "ahead", "recent"]),
        (in_a, {"since_seconds": 3_800}, ["last", "ahead", "recent", "loud", "lower", "older", "stale"]),
        (in_a, {"limit": 2}, ["last", "ahead"]),
        (in_a, {"limit": 0}, []),
        # A negative window starts ahead of now: only what is logged later still counts.
        (in_a, {"since_seconds": -1_000}, ["last", "ahead"]),
        # Both steps of the cut-off saturate instead of wrapping around.
        (in_a, {"since_seconds": INT64_MAX}, ["last", "ahead", "recent", "loud", "lower", "older", "stale", "epoch"]),
        (in_a, {"since_seconds": INT64_MIN}, ["last"]),
    ]
    for queue, arguments, expected in cases:
        assert _ids(queue.query_task_logs(**arguments)) == expected, arguments
    assert list(in_a.query_task_logs()[0]) == LOG_KEYS


@SQL_STORES
def test_query_task_logs_returns_a_hundred_lines_by_default(queues, store):
    plain, _, _ = queues
    now = _now_ms()
    for i in range(101):
        _log(store, f"l{i:03}", now - 1_000 - i)
    lines = plain.query_task_logs()
    assert _ids(lines) == [f"l{i:03}" for i in range(100)]


@SQL_STORES
def test_get_metrics_within_the_window_and_namespace(queues, store):
    plain, in_a, in_b = queues
    now = _now_ms()
    _metric(store, "m1", now - 1_000, namespace="a")
    _metric(store, "m2", now - 2_000, task="other", namespace="a", succeeded=False)
    _metric(store, "m3", now - 3_000)
    _metric(store, "m4", now - 10_000, namespace="b")
    _metric(store, "m5", now - 4_000_000, namespace="a")
    _metric(store, "m6", now + 60_000, namespace="a")

    cases = [
        (plain, {}, ["m6", "m1", "m2", "m3", "m4"]),
        (in_a, {}, ["m6", "m1", "m2"]),
        (in_b, {}, ["m4"]),
        (in_a, {"task_name": "other"}, ["m2"]),
        (plain, {"task_name": "t", "since_seconds": 5}, ["m6", "m1", "m3"]),
        (in_a, {"since_seconds": 5_000}, ["m6", "m1", "m2", "m5"]),
        (in_a, {"since_seconds": -30}, ["m6"]),
        (in_a, {"since_seconds": INT64_MIN}, []),
    ]
    for queue, arguments, expected in cases:
        assert _ids(queue.get_metrics(**arguments)) == expected, arguments

    [failed] = in_a.get_metrics("other")
    assert list(failed) == METRIC_KEYS
    assert failed == {"id": "m2", "task_name": "other", "job_id": "job-m2", "wall_time_ns": 1500,
                      "memory_bytes": 64, "succeeded": False, "recorded_at": now - 2_000}
    assert in_a.get_metrics()[1]["succeeded"] is True


def test_job_errors_by_attempt_for_the_namespaces_job_only(queues, store):
    plain, in_a, in_b = queues
    mine = in_a.enqueue("t", b"")
    unscoped = plain.enqueue("t", b"")
    for error_id, job_id, attempt in [("e2", mine.id, 2), ("e0", mine.id, 0), ("e1", mine.id, 1),
                                      ("u0", unscoped.id, 0)]:
        store.add_job_error(error_id, job_id, attempt, "boom " + error_id, 100 + attempt)

    history = in_a.get_job_errors(mine.id)
    assert _ids(history) == ["e0", "e1", "e2"]
    assert list(history[0]) == ERROR_KEYS
    assert history[2] == {"id": "e2", "job_id": mine.id, "attempt": 2, "error": "boom e2", "failed_at": 102}
    assert _ids(plain.get_job_errors(mine.id)) == ["e0", "e1", "e2"]
    assert in_b.get_job_errors(mine.id) == []
    assert in_a.get_job_errors(unscoped.id) == []
    assert _ids(plain.get_job_errors(unscoped.id)) == ["u0"]
    assert plain.get_job_errors("missing") == []


@pytest.mark.parametrize("call, error, text, note", [
    (lambda q: q.query_task_logs(limit=-1), ValueError, "limit must be non-negative", None),
    (lambda q: q.query_task_logs("t", "info", 10, INT64_MIN), ValueError, "limit must be non-negative", None),
    (lambda q: q.get_metrics(since_seconds=2**63), OverflowError, None, "since_seconds"),
    (lambda q: q.query_task_logs(level=b"info"), TypeError, None, "level"),
    (lambda q: q.write_task_log("j", "t", "info", "m", extra=b"x"), TypeError, None, "extra"),
    (lambda q: q.write_task_log("j", "t", 3, "m"), TypeError, None, "level"),
    (lambda q: q.write_task_log("j", "t", "info"), TypeError, None, None),
    (lambda q: q.get_job_errors(None), TypeError, None, "job_id"),
])
def test_argument_errors(queues, store, call, error, text, note):
    plain, _, _ = queues
    before = store.snapshot()
    with pytest.raises(error) as raised:
        call(plain)
    if text is not None:
        assert str(raised.value) == text
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]
    assert store.snapshot() == before
