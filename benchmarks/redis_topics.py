"""The Redis block's topic rows, drovek's side: publishing to a declared log
topic one message per call, and 4 processes consuming one log subscription
by leases. `consume_rate` runs the consuming processes of these rows and of
their floor alike, and fails the run unless every message was acknowledged
exactly once, so a row cannot look quick by losing or repeating messages.

The measures take the options of a `drovek.Queue` (the block passes its
Redis database), so they run on any store."""

import multiprocessing
import queue as queue_module
import time

import topic_consumer

TOPIC = "bench.events"
SUBSCRIPTION = "bench.readers"
# A log subscription runs no task; the name is only recorded.
NO_TASK = "bench.none"
CONSUMERS = 4
LEASE_BATCH = 10
# No lease ends during a run, so a message leased twice is a fault, not a
# lease that ran out.
VISIBILITY_MS = 600_000
READY_TIMEOUT = 60


def _queue(options):
    import drovek

    return drovek.Queue(**options)


def publish_rate(queue_options, count):
    """Messages per second, one `Queue.publish` per message to a log topic
    without subscriptions, so without delivery jobs: the append alone."""
    queue = _queue(queue_options)
    queue.declare_topic(TOPIC, "log")
    publish = queue.publish
    publish(TOPIC, 0)  # the connection opens before the clock runs
    started = time.perf_counter()
    for n in range(1, count + 1):
        publish(TOPIC, n)
    elapsed = time.perf_counter() - started
    # A log subscription registered now reads the log from its start.
    queue.register_subscription(TOPIC, SUBSCRIPTION, NO_TASK, mode="log")
    kept = len(queue.read_topic_messages(TOPIC, SUBSCRIPTION, count + 2))
    if kept != count + 1:
        raise RuntimeError(f"publish: the log holds {kept} messages after {count + 1} publishes")
    return count / elapsed


def lease_ack_rate(queue_options, count, timeout, acked_ahead=0):
    """Messages per second, `count` messages published up front to a log
    topic with one log subscription, consumed by `CONSUMERS` processes that
    each lease `LEASE_BATCH` at a time and acknowledge each message. With
    `acked_ahead`, that many messages the subscription has already
    acknowledged, and no purge has removed yet, stand before them: a lease
    should not pay for them."""
    queue = _queue(queue_options)
    queue.declare_topic(TOPIC, "log")
    queue.register_subscription(TOPIC, SUBSCRIPTION, NO_TASK, mode="log")
    publish = queue.publish
    for n in range(acked_ahead):
        publish(TOPIC, n)
    for message in queue.lease_topic_messages(TOPIC, SUBSCRIPTION, acked_ahead, VISIBILITY_MS) if acked_ahead else []:
        queue.ack_message(TOPIC, SUBSCRIPTION, message[0])
    for n in range(count):
        publish(TOPIC, n)
    options = {
        "queue": queue_options,
        "topic": TOPIC,
        "subscription": SUBSCRIPTION,
        "batch": LEASE_BATCH,
        "visibility_ms": VISIBILITY_MS,
    }
    rate = consume_rate("drovek", [options] * CONSUMERS, count, timeout)
    left = queue.lease_topic_messages(TOPIC, SUBSCRIPTION, 1, VISIBILITY_MS)
    if left:
        raise RuntimeError(f"lease+ack: message {left[0][0]} could still be leased after every ack")
    return rate


def _collect(reports, event, processes, timeout):
    """One `event` report from each of `processes`, within `timeout`
    seconds; a process that failed ends the run with its traceback."""
    deadline = time.monotonic() + timeout
    got = []
    while len(got) < len(processes):
        try:
            report = reports.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue_module.Empty:
            raise RuntimeError(f"consumers: {len(got)} of {len(processes)} reported '{event}' within {timeout}s") from None
        if report[0] == "failed":
            raise RuntimeError(f"a consumer failed:\n{report[1]}")
        if report[0] != event:
            raise RuntimeError(f"a consumer reported {report[0]!r} while {event!r} was awaited")
        got.append(report)
    return got


def consume_rate(kind, options, count, timeout):
    """Messages per second, one consuming process of `kind` per entry of
    `options`, from their common start to the last one's end; the
    processes must acknowledge `count` distinct messages, each once."""
    context = multiprocessing.get_context("spawn")
    go, reports = context.Event(), context.Queue()
    processes = [
        context.Process(target=topic_consumer.consume, args=(kind, one, go, reports), daemon=True) for one in options
    ]
    for process in processes:
        process.start()
    try:
        _collect(reports, "ready", processes, READY_TIMEOUT)
        started = time.monotonic()
        go.set()
        done = _collect(reports, "done", processes, timeout)
    finally:
        for process in processes:
            process.join(timeout=5)
            if process.is_alive():
                process.kill()
                process.join()
    acked = [message_id for _, _, ids, _ in done for message_id in ids]
    refused = sum(report[3] for report in done)
    if refused or len(acked) != count or len(set(acked)) != count:
        raise RuntimeError(
            f"{kind} consumers: {len(acked)} acks of {len(set(acked))} distinct messages, {refused} refused; "
            f"{count} messages were there to acknowledge once each"
        )
    return count / (max(report[1] for report in done) - started)
