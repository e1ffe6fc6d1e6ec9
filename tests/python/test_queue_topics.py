"""Topics from Python: publishing to fan-out and log subscriptions, declared log topics, cursor reads, leases
with acknowledgements, statistics and the reaping of ephemeral subscriptions, on every backend."""

import inspect
import json
import math
import sqlite3
import threading
import time

import pytest

from drovek import _drovek


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


def now_ms():
    return time.time_ns() // 1_000_000


def ids(messages):
    return [message[0] for message in messages]


@pytest.mark.parametrize("name, signature", [
    ("publish", "(self, /, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
                "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)"),
    ("declare_topic", "(self, /, name, mode, retention_ms=None)"),
    ("list_declared_topics", "(self, /)"),
    ("register_subscription", "(self, /, topic, subscription_name, task_name, queue='default', durable=True, "
                              "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, "
                              "mode='fanout')"),
    ("unsubscribe", "(self, /, topic, subscription_name)"),
    ("set_subscription_active", "(self, /, topic, subscription_name, active)"),
    ("list_subscriptions", "(self, /, topic=None)"),
    ("read_topic_messages", "(self, /, topic, subscription_name, limit)"),
    ("ack_topic_cursor", "(self, /, topic, subscription_name, cursor)"),
    ("lease_topic_messages", "(self, /, topic, subscription_name, limit, visibility_ms)"),
    ("ack_message", "(self, /, topic, subscription_name, message_id)"),
    ("nack_message", "(self, /, topic, subscription_name, message_id)"),
    ("topic_log_stats", "(self, /)"),
    ("topic_backlog_stats", "(self, /)"),
    ("reap_ephemeral_subscriptions", "(self, /, worker_id=None)"),
])
def test_signatures(name, signature):
    method = getattr(_drovek.PyQueue, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__


def test_publish_fans_out_jobs_and_appends_to_the_log(store, queue):
    queue.register_subscription("orders", "mail", "tasks.mail", queue="mails", priority=7)
    queue.register_subscription("orders", "ship", "tasks.ship", queue="ships")
    queue.register_subscription("orders", "audit", "tasks.audit", mode="log")
    jobs = queue.publish("orders", b"\x01", idempotency_key="k", metadata='{"m":1}', notes='{"a":[1]}',
                         max_retries=4, timeout=9, result_ttl=60)
    assert [(job.queue, job.task_name, job.priority, job.max_retries, job.timeout_ms) for job in jobs] == [
        ("mails", "tasks.mail", 7, 4, 9000), ("ships", "tasks.ship", 0, 4, 9000)]
    assert [job.unique_key for job in jobs] == ["k::6:4:ordersmail", "k::6:4:ordersship"]
    assert [json.loads(job.notes) for job in jobs] == [
        {"a": [1], "topic": "orders", "subscription": "mail"}, {"a": [1], "topic": "orders", "subscription": "ship"}]
    assert {job.metadata for job in jobs} == {'{"m":1}'}
    assert {bytes(job.payload_bytes) for job in jobs} == {b"\x01"}
    again = queue.publish("orders", b"\x01", idempotency_key="k")
    assert [job.id for job in again] == [job.id for job in jobs]

    messages = queue.read_topic_messages("orders", "audit", 10)
    assert [(payload, metadata, notes) for _, payload, metadata, notes, _ in messages] == [
        (b"\x01", '{"m":1}', '{"a":[1]}'), (b"\x01", None, None)]

    # A paused subscription gets no deliveries and lists only without a topic.
    assert queue.set_subscription_active("orders", "ship", False)
    assert [job.queue for job in queue.publish("orders", b"")] == ["mails"]
    assert {sub[1] for sub in queue.list_subscriptions("orders")} == {"mail", "audit"}
    assert ("orders", "ship", "tasks.ship", "ships", False, True) in queue.list_subscriptions()
    assert queue.unsubscribe("orders", "ship")
    assert not queue.unsubscribe("orders", "ship")
    assert not queue.set_subscription_active("orders", "ship", True)


def test_declared_log_topics_keep_messages_without_subscribers(store, queue):
    queue.declare_topic("events", "log", retention_ms=60_000)
    queue.declare_topic("events", "log")
    assert [(name, mode, retention) for name, mode, retention, _ in queue.list_declared_topics()] == [
        ("events", "log", None)]
    assert queue.publish("events", b"x") == []
    queue.register_subscription("events", "late", "t", mode="log")
    assert [message[1] for message in queue.read_topic_messages("events", "late", 5)] == [b"x"]
    assert queue.publish("nobody-listens", b"x") == []


@pytest.mark.parametrize("call, error, text", [
    (lambda q: q.publish("t", b"", delay_seconds=-1), ValueError, "delay_seconds must be a finite non-negative number"),
    (lambda q: q.publish("t", b"", delay_seconds=math.nan), ValueError,
     "delay_seconds must be a finite non-negative number"),
    (lambda q: q.publish("t", b"", delay_seconds=1e300), ValueError, "delay_seconds too large, would overflow"),
    (lambda q: q.publish("t", b"", expires=math.inf), ValueError, "expires must be a finite non-negative number"),
    (lambda q: q.publish("t", b"", result_ttl=2**62), ValueError, "result_ttl too large, would overflow"),
    (lambda q: q.publish("t", b"", timeout=2**62), ValueError, "timeout too large, would overflow"),
    (lambda q: q.publish("t", "text"), TypeError, None),
    (lambda q: q.register_subscription("t", "s", "task", durable=False, mode="bad"), ValueError,
     "an ephemeral subscription (durable=false) requires owner_worker_id"),
    (lambda q: q.register_subscription("t", "s", "task", mode="Log"), ValueError,
     "unknown subscription mode 'Log' (expected 'fanout' or 'log')"),
    (lambda q: q.declare_topic("t", "LOG"), ValueError,
     "unknown subscription mode 'LOG' (expected 'fanout' or 'log')"),
    (lambda q: q.declare_topic("t", "fanout"), RuntimeError,
     'config error: only "log" topics are declarable, got Fanout'),
    (lambda q: q.declare_topic("t", "log", retention_ms=-1), RuntimeError,
     "config error: topic retention_ms must be non-negative"),
])
def test_refusals(store, queue, call, error, text):
    with pytest.raises(error) as raised:
        call(queue)
    if text is not None:
        assert str(raised.value) == text
    assert queue.list_subscriptions() == [] and queue.list_declared_topics() == []


def test_a_negative_zero_delay_is_accepted(store, queue):
    queue.register_subscription("t", "s", "task")
    before = now_ms()
    [job] = queue.publish("t", b"", delay_seconds=-0.0, expires=1.5)
    assert before <= job.scheduled_at <= now_ms()


def test_cursor_reads_and_leases(store, queue):
    queue.register_subscription("log", "cursor", "t", mode="log")
    queue.register_subscription("log", "lease", "t", mode="log")
    for payload in (b"1", b"2", b"3"):
        queue.publish("log", payload)
    m1, m2, m3 = ids(queue.read_topic_messages("log", "cursor", 10))
    assert ids(queue.read_topic_messages("log", "cursor", 2)) == [m1, m2]
    assert queue.ack_topic_cursor("log", "cursor", m2)
    assert not queue.ack_topic_cursor("log", "cursor", m1)
    assert ids(queue.read_topic_messages("log", "cursor", 10)) == [m3]
    assert [(topic, sub, cursor, lag) for topic, sub, cursor, lag, _ in queue.topic_log_stats()
            if sub == "cursor"] == [("log", "cursor", m2, 1)]

    assert ids(queue.lease_topic_messages("log", "lease", 2, 60_000)) == [m1, m2]
    assert ids(queue.lease_topic_messages("log", "lease", 2, 60_000)) == [m3]
    assert not queue.ack_message("log", "cursor", m1)
    assert queue.nack_message("log", "lease", m1)
    assert ids(queue.lease_topic_messages("log", "lease", 5, 60_000)) == [m1]
    assert queue.ack_message("log", "lease", m1)
    assert not queue.ack_message("log", "lease", m1)
    assert not queue.nack_message("log", "lease", m1)
    assert queue.lease_topic_messages("log", "lease", 0, 60_000) == []
    assert queue.lease_topic_messages("log", "unknown", 5, 60_000) == []


def test_backlog_stats_count_each_subscriptions_jobs(store, queue):
    queue.register_subscription("t", "a", "task.a", queue="qa")
    queue.register_subscription("t", "b", "task.b", queue="qb", durable=False, owner_worker_id="w")
    queue.publish("t", b"")
    queue.publish("t", b"")
    stats = sorted(queue.topic_backlog_stats())
    assert [entry[:9] for entry in stats] == [("t", "a", "task.a", "qa", True, True, 2, 0, 0),
                                              ("t", "b", "task.b", "qb", True, False, 2, 0, 0)]
    assert all(entry[9] is not None and entry[9] >= 0 for entry in stats)


def test_reaping_ephemeral_subscriptions_takes_the_reaper_lock(store, queue):
    def register_dead_owners_subscription(name):
        queue.register_subscription("t", name, "task", durable=False, owner_worker_id="gone")
        # Registered more than a minute ago, as by a worker that died since.
        store.set_subscription_created_at("t", name, now_ms() - 61_000)

    queue.register_subscription("t", "kept", "task")
    register_dead_owners_subscription("first")
    assert queue.reap_ephemeral_subscriptions("w1") == 1  # w1 is now the reaper
    register_dead_owners_subscription("second")
    assert queue.reap_ephemeral_subscriptions("w2") == 0
    assert queue.reap_ephemeral_subscriptions() == 1
    assert [sub[1] for sub in queue.list_subscriptions()] == ["kept"]


def hold_store_lock(store):
    """Locks the message log against every writer until the returned function is called."""
    if store.backend == "sqlite":
        connection = sqlite3.connect(store.options["db_path"], isolation_level=None)
        connection.execute("BEGIN EXCLUSIVE")
    else:
        import psycopg

        connection = psycopg.connect(store.options["db_url"], options=f"-c search_path={store.options['schema']}")
        connection.execute("LOCK TABLE topic_messages IN ACCESS EXCLUSIVE MODE")

    def release():
        connection.rollback() if store.backend != "sqlite" else connection.execute("ROLLBACK")
        connection.close()

    return release


# The lock is a table lock: on Redis a store is held by relaying its
# connections, as test_queue_store_waits does for every backend.
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_another_thread_runs_while_a_lease_waits_on_a_locked_store(store, queue):
    queue.register_subscription("t", "s", "task", mode="log")
    queue.publish("t", b"x")
    release = hold_store_lock(store)
    leased = []
    leaser = threading.Thread(target=lambda: leased.extend(queue.lease_topic_messages("t", "s", 5, 60_000)))
    try:
        leaser.start()
        time.sleep(0.1)
        ticks = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            ticks += 1
        assert leaser.is_alive() and leased == []
        assert ticks > 1000
    finally:
        release()
    leaser.join(30)
    assert [message[1] for message in leased] == [b"x"]
