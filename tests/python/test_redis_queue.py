"""A queue on Redis: opening it, and the methods whose store is not built there yet."""

import pytest

import drovek
from drovek import _drovek
from redis_pending import not_on_redis_yet
from test_worker_support import running_worker, wait_for_status


def test_a_queue_on_redis_stores_and_runs_a_job(redis_url):
    queue = drovek.Queue(backend="redis", db_url=redis_url, workers=2, scheduler_poll_interval_ms=10)

    @queue.task
    def add(a, b):
        return a + b

    job = add.delay(2, 3)
    assert (queue.get_job(job.id).status, queue.stats()["pending"]) == ("pending", 1)
    with running_worker(queue):
        wait_for_status(queue, job.id, "complete")
    assert queue.result(job.id) == 5


def test_an_unreachable_server_is_named_at_open():
    with pytest.raises(RuntimeError) as raised:
        drovek.Queue(backend="redis", db_url="redis://127.0.0.1:1/0")
    assert str(raised.value) == "config error: Redis connection error: Connection refused"


# Every queue method whose Redis store is not built yet, with the storage
# operation its refusal names.
NOT_BUILT = [
    ("declare_topic", lambda q: q.declare_topic("events", "log")),
    ("list_declared_topics", lambda q: q.list_declared_topics()),
    ("register_subscription", lambda q: q.register_subscription("events", "s", "t")),
    ("unsubscribe", lambda q: q.unsubscribe("events", "s")),
    ("set_subscription_active", lambda q: q.set_subscription_active("events", "s", False)),
    ("list_subscriptions", lambda q: q.list_subscriptions()),
    ("list_subscriptions_by_topic", lambda q: q.list_subscriptions("events")),
    ("reap_ephemeral_subscriptions", lambda q: q.reap_ephemeral_subscriptions()),
    ("list_subscriptions_by_topic", lambda q: q.publish("events", b"")),
    ("read_topic_messages", lambda q: q.read_topic_messages("events", "s", 5)),
    ("ack_topic_cursor", lambda q: q.ack_topic_cursor("events", "s", "m")),
    ("lease_topic_messages", lambda q: q.lease_topic_messages("events", "s", 5, 1000)),
    ("ack_message", lambda q: q.ack_message("events", "s", "m")),
    ("nack_message", lambda q: q.nack_message("events", "s", "m")),
    ("topic_log_stats", lambda q: q.topic_log_stats()),
    ("topic_backlog_stats", lambda q: q.topic_backlog_stats()),
]


@pytest.mark.parametrize("operation, call", [
    pytest.param(operation, call, id=call.__code__.co_names[0]) for operation, call in NOT_BUILT])
def test_a_method_whose_store_is_not_built_yet_names_the_backend_and_its_operation(redis_url, operation, call):
    queue = _drovek.PyQueue(backend="redis", db_url=redis_url)
    with not_on_redis_yet(operation):
        call(queue)


def test_migrating_a_redis_store_applies_nothing_and_says_it_has_no_schema(redis_url):
    queue = _drovek.PyQueue(backend="redis", db_url=redis_url, auto_migrate=False)
    assert queue.is_migrated() is True
    assert queue.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
