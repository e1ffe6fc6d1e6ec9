"""What the server allows at best for the topic rows, through redis-py:
stream entries holding the fields of drovek's log entries (the call's
pickled payload, the same bytes, and the creation time), appended with one
XADD per round trip; and such entries read by 4 processes through one
consumer group, XREADGROUP of 10 at a time and one XACK per message. Plain
commands, no script and nothing around them."""

import time

import redis
from drovek.payload import call_payload

from redis_topics import CONSUMERS, LEASE_BATCH, consume_rate

STREAM = "bench:stream"
GROUP = "bench.readers"
PREFILL_CHUNK = 1000


def _entries(count):
    """The fields of `count` entries, as drovek writes them for
    `publish(topic, n)`."""
    created_at = str(time.time_ns() // 1_000_000)
    return [{"payload": call_payload((n,)), "created_at": created_at} for n in range(count)]


def xadd_rate(url, count):
    """Entries per second, one XADD per round trip."""
    entries = _entries(count + 1)
    with redis.Redis.from_url(url) as client:
        client.xadd(STREAM, entries[0])  # the connection opens before the clock runs
        started = time.perf_counter()
        for fields in entries[1:]:
            client.xadd(STREAM, fields)
        elapsed = time.perf_counter() - started
        if client.xlen(STREAM) != count + 1:
            raise RuntimeError(f"XADD floor: the stream holds {client.xlen(STREAM)} entries after {count + 1}")
    return count / elapsed


def group_rate(url, count, timeout):
    """Entries per second, `count` entries in the stream up front, read by
    `CONSUMERS` processes of one consumer group."""
    entries = _entries(count)
    with redis.Redis.from_url(url) as client:
        for start in range(0, count, PREFILL_CHUNK):
            pipe = client.pipeline(transaction=False)
            for fields in entries[start : start + PREFILL_CHUNK]:
                pipe.xadd(STREAM, fields)
            pipe.execute()
        client.xgroup_create(STREAM, GROUP, id="0")
        options = [
            {"url": url, "stream": STREAM, "group": GROUP, "name": f"consumer-{n}", "batch": LEASE_BATCH}
            for n in range(CONSUMERS)
        ]
        rate = consume_rate("group", options, count, timeout)
        pending = client.xpending(STREAM, GROUP)["pending"]
        if pending:
            raise RuntimeError(f"consumer-group floor: {pending} entries still pending after every ack")
    return rate
