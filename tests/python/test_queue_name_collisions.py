"""Names that would meet in one Redis key if their separators went into it as they stand, and names equal to
an index's key: each stays a name of its own, on every backend, through a real worker."""

import threading

import pytest

from drovek import _drovek
from test_worker_support import new_queue, running_worker, wait_for_status, wait_until


def counting_task(queue, name, ran, lock):
    @queue.task(name=name)
    def body():
        with lock:
            ran.append(name)

    return body


# (topic, subscription, task): each pair below joined into one key, or one
# member of the store's set of subscriptions, and ("pending", "x:y") into
# the backlog index of ("x", "y").
SUBSCRIPTIONS = [
    ("a:b", "c", "ab_c"), ("a", "b:c", "a_bc"),
    ("m|n", "o", "mn_o"), ("m", "n|o", "m_no"),
    ("x", "y", "xy"), ("pending", "x:y", "pending_xy"),
    ("p%3Aq", "r", "p3aq_r"), ("p:q", "r", "pq_r"),
]


def test_subscriptions_whose_names_join_alike_stay_apart(store):
    queue = new_queue(store)
    ran, lock = [], threading.Lock()
    for topic, name, task in SUBSCRIPTIONS:
        counting_task(queue, task, ran, lock)
        queue.register_subscription(topic, name, task)

    assert sorted(sub[:3] for sub in queue.list_subscriptions()) == sorted(SUBSCRIPTIONS)
    topics = {topic for topic, _, _ in SUBSCRIPTIONS}
    for topic in topics:
        expected = sorted(task for t, _, task in SUBSCRIPTIONS if t == topic)
        assert sorted(sub[2] for sub in queue.list_subscriptions(topic)) == expected, topic
    jobs = {topic: queue.publish(topic) for topic in topics}
    for topic, published in jobs.items():
        assert sorted(job.task_name for job in published) == sorted(task for t, _, task in SUBSCRIPTIONS
                                                                     if t == topic), topic

    with running_worker(queue):
        for published in jobs.values():
            for job in published:
                wait_for_status(queue, job.id, "complete")
    assert sorted(ran) == sorted(task for _, _, task in SUBSCRIPTIONS), "each task ran once"
    # Each subscription's backlog counts its own jobs only: none left pending, running or dead.
    assert sorted(entry[:3] + entry[6:9] for entry in queue.topic_backlog_stats()) == sorted(
        (topic, name, task, 0, 0, 0) for topic, name, task in SUBSCRIPTIONS)

    assert queue.unsubscribe("a", "b:c") is True
    assert queue.unsubscribe("a", "b:c") is False
    assert sorted(sub[:3] for sub in queue.list_subscriptions("a:b")) == [("a:b", "c", "ab_c")]


def test_log_subscriptions_whose_names_join_alike_lease_and_acknowledge_apart(store):
    queue = _drovek.PyQueue(**store.options)
    queue.register_subscription("a", "b:c", "t", mode="log")
    queue.register_subscription("a:b", "c", "t", mode="log")
    queue.publish("a", b"first")
    queue.publish("a:b", b"second")
    # The later message's acknowledgement moves its own subscription's
    # lease floor past it, not the other's.
    [(second, payload, *_)] = queue.lease_topic_messages("a:b", "c", 5, 60_000)
    assert payload == b"second"
    assert queue.ack_message("a:b", "c", second)
    assert [message[1] for message in queue.lease_topic_messages("a", "b:c", 5, 60_000)] == [b"first"]
    assert [message[1] for message in queue.read_topic_messages("a", "b:c", 5)] == [b"first"]


def test_a_schedule_named_like_the_due_index_is_one_schedule_among_others(store):
    queue = new_queue(store, scheduler_poll_interval_ms=1)
    ran, lock = [], threading.Lock()
    tick = counting_task(queue, "tick", ran, lock)
    tock = counting_task(queue, "tock", ran, lock)

    @queue.task(name="noop")
    def noop():
        pass

    queue.register_periodic("due", tick, "* * * * * *")
    queue.register_periodic("a:b", tock, "* * * * * *")
    assert sorted(task["name"] for task in queue.list_periodic()) == ["a:b", "due"]
    assert queue.pause_periodic("due") is True
    assert queue.delete_periodic("due") is True
    assert queue.delete_periodic("due") is False
    assert [task["name"] for task in queue.list_periodic()] == ["a:b"]

    def tock_ran():
        # Work keeps the poll loop at its base interval, so that its periodic
        # step comes round well within a second.
        noop.delay()
        return "tock" in ran

    with running_worker(queue):
        wait_until(tock_ran, "a run of the remaining schedule")
    assert "tick" not in ran, "the deleted schedule fired"
    assert queue.stats()["failed"] == 0 and queue.stats()["dead"] == 0


@pytest.mark.parametrize("name", ["all", "expiry"])
def test_ids_equal_to_an_index_name_find_nothing(store, name):
    queue = new_queue(store)

    @queue.task(name="fails", max_retries=0)
    def fails():
        raise RuntimeError("boom")

    @queue.task(name="ok")
    def ok():
        return 1

    # A result kept for a while puts its job in the archive's expiry index.
    dead, done = fails.delay(), ok.enqueue(result_ttl=3600)
    with running_worker(queue):
        wait_for_status(queue, dead.id, "dead")
        wait_for_status(queue, done.id, "complete")

    assert queue.get_job(name) is None
    assert queue.cancel_job(name) is False
    assert queue.delete_dead(name) is False
    with pytest.raises(RuntimeError, match=f"^job not found: {name}$"):
        queue.retry_dead(name)
    assert [entry["original_job_id"] for entry in queue.dead_letters()] == [dead.id]
    assert (queue.get_job(dead.id).status, queue.get_job(done.id).status) == ("dead", "complete")
    assert queue.result(done.id) == 1
