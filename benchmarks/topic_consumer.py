"""One process consuming a topic for the harness, in one of two ways:
drovek's leases on a log subscription (`lease_topic_messages`, then
`ack_message` for each message) or a raw Redis consumer group (XREADGROUP,
then XACK for each message). Several such processes share one subscription
(one group); each takes batches until a take comes back empty, which, with
every message there before the start and no lease ending during the run,
means the others hold or have settled the rest.

The harness starts the processes (multiprocessing, spawned: a forked child
would inherit the harness's drovek threads half-way), waits until each has
opened its connection, then lets them all go at once."""

import time
import traceback

import redis


class DrovekLeases:
    def __init__(self, options):
        import drovek

        self.queue = drovek.Queue(**options["queue"])
        self.topic, self.subscription = options["topic"], options["subscription"]
        self.batch, self.visibility_ms = options["batch"], options["visibility_ms"]

    def take(self):
        """The ids of the next batch of leased messages."""
        messages = self.queue.lease_topic_messages(self.topic, self.subscription, self.batch, self.visibility_ms)
        return [message[0] for message in messages]

    def ack(self, message_id):
        return self.queue.ack_message(self.topic, self.subscription, message_id)

    def close(self):
        self.queue = None


class ConsumerGroup:
    def __init__(self, options):
        self.client = redis.Redis.from_url(options["url"])
        self.stream, self.group, self.name = options["stream"], options["group"], options["name"]
        self.batch = options["batch"]
        self.client.ping()  # the connection opens before the start

    def take(self):
        """The ids of the next batch the group hands this consumer."""
        reply = self.client.xreadgroup(self.group, self.name, {self.stream: ">"}, count=self.batch)
        return [entry_id.decode() for _, entries in reply for entry_id, _ in entries]

    def ack(self, message_id):
        return self.client.xack(self.stream, self.group, message_id) == 1

    def close(self):
        self.client.close()


KINDS = {"drovek": DrovekLeases, "group": ConsumerGroup}


def consume(kind, options, go, reports):
    """Runs in the child: reports ("ready",), waits for `go`, consumes, and
    reports ("done", finished_at, acknowledged ids, refused acks), or
    ("failed", traceback) on any error."""
    try:
        consumer = KINDS[kind](options)
        try:
            reports.put(("ready",))
            go.wait()
            acked, refused = [], 0
            while ids := consumer.take():
                for message_id in ids:
                    if consumer.ack(message_id):
                        acked.append(message_id)
                    else:
                        refused += 1
            finished = time.monotonic()
        finally:
            consumer.close()
        reports.put(("done", finished, acked, refused))
    except Exception:
        reports.put(("failed", traceback.format_exc()))
