"""Topics under real processes, on each backend: worker processes sharing the fan-out deliveries of many
publishes, a leaser killed while it holds log messages, and a worker killed in the middle of a delivery.

Each test counts through a ledger of its own (a separate SQLite file the children write to) how often each
task body ran or each message was taken, and checks the final state of every job and message.
"""

import json
import signal
import subprocess
import sys
import time

import cloudpickle

from drovek import _drovek
from differences import differing, unshared
# The fixture `setup` kills the worker processes it started once the test ends.
from test_worker_faults import recover_in_another_worker, setup  # noqa: F401
from test_worker_support import DEADLINE_SECONDS, child_env, new_ledger, reaped, rows, wait_until

_FANOUT_WORKER = """
import json, os, sqlite3, sys, threading, time
import drovek

options, ledger_path, stop_path = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
queue = drovek.Queue(**options, workers=2, scheduler_poll_interval_ms=2)

def record(task, n):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger VALUES (?, ?, ?, ?)", (drovek.current_job().id, task, n, os.getpid()))
    ledger.close()

@queue.task(name="deliver.a")
def deliver_a(n):
    record("a", n)

@queue.task(name="deliver.b")
def deliver_b(n):
    record("b", n)

def stop_when_told():
    while not os.path.exists(stop_path):
        time.sleep(0.05)
    queue.request_shutdown()

threading.Thread(target=stop_when_told, daemon=True).start()
queue.run_worker(drain_timeout_secs=10)
"""

PUBLISHES = 1000


def test_three_worker_processes_run_each_fan_out_delivery_once(store, tmp_path):
    ledger_path = str(tmp_path / "ledger.db")
    stop_path = str(tmp_path / "stop")
    new_ledger(ledger_path, "job_id TEXT NOT NULL, task TEXT NOT NULL, n INTEGER NOT NULL, pid INTEGER NOT NULL")
    queue = _drovek.PyQueue(**store.options)
    queue.register_subscription("orders", "a", "deliver.a")
    queue.register_subscription("orders", "b", "deliver.b")
    deliveries = {}  # job id -> (the letter of its task, n)
    for n in range(PUBLISHES):
        jobs = queue.publish("orders", cloudpickle.dumps(((n,), {})))
        assert sorted(job.task_name for job in jobs) == ["deliver.a", "deliver.b"]
        deliveries.update((job.id, (job.task_name[-1], n)) for job in jobs)
    assert len(deliveries) == 2 * PUBLISHES

    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", _FANOUT_WORKER, store.to_json(), ledger_path, stop_path],
                         env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(3)
    ]
    with reaped(workers):
        try:
            wait_until(lambda: rows(ledger_path, "SELECT COUNT(*) FROM ledger")[0][0] >= len(deliveries),
                       "every delivery to run", seconds=120)
            # A body's ledger row is written before its job's outcome is stored.
            wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in deliveries),
                       "every delivery job to complete")
        finally:
            open(stop_path, "w").close()
            for worker in workers:
                _, errors = worker.communicate(timeout=60)
                assert worker.returncode == 0, errors

    recorded = rows(ledger_path, "SELECT job_id, task, n, pid FROM ledger")
    assert unshared(((job_id, (task, n)) for job_id, task, n, _ in recorded), deliveries.items()) == ({}, {})
    # The processes did share the work, so their claims raced.
    assert len({pid for *_, pid in recorded} & {worker.pid for worker in workers}) >= 2
    finished = [queue.get_job(job_id) for job_id in deliveries]
    assert differing({job.id: (job.status, job.retry_count) for job in finished},
                     dict.fromkeys(deliveries, ("complete", 0))) == {}
    assert sorted(entry[:9] for entry in queue.topic_backlog_stats()) == [
        ("orders", "a", "deliver.a", "default", True, True, 0, 0, 0),
        ("orders", "b", "deliver.b", "default", True, True, 0, 0, 0)]
    assert (store.live_jobs(), store.execution_claims()) == (0, [])


# Leases `limit` messages for `visibility` ms, prints their ids and dies
# without acknowledging any.
_LEASE_AND_DIE = """
import os, signal, sys
from drovek import _drovek
from store_access import Store
queue = _drovek.PyQueue(**Store.from_json(sys.argv[1]).options)
leased = queue.lease_topic_messages("t", "s", int(sys.argv[2]), int(sys.argv[3]))
print(" ".join(message[0] for message in leased), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""

# Leases a few messages at a time under a long lease and acknowledges each
# one, noting in the ledger when it was leased and what the ack answered,
# until the file "stop" appears.
_LEASE_AND_ACK = """
import os, sqlite3, sys, time
from drovek import _drovek
from store_access import Store
queue = _drovek.PyQueue(**Store.from_json(sys.argv[1]).options)
ledger = sqlite3.connect(sys.argv[2], timeout=60)
while not os.path.exists("stop"):
    leased = queue.lease_topic_messages("t", "s", 3, 60_000)
    leased_at = time.time()
    for message in leased:
        acked = queue.ack_message("t", "s", message[0])
        with ledger:
            ledger.execute("INSERT INTO acks VALUES (?, ?, ?, ?)", (message[0], leased_at, acked, os.getpid()))
    if not leased:
        time.sleep(0.05)
"""

MESSAGES = 20
VISIBILITY_MS = 2000


def test_messages_of_a_killed_leaser_come_back_after_the_visibility_time_out(store, tmp_path):
    queue = _drovek.PyQueue(**store.options)
    queue.register_subscription("t", "s", "task", mode="log")
    queue.register_subscription("t", "cursor", "task", mode="log")
    for n in range(MESSAGES):
        queue.publish("t", str(n).encode())
    ledger_path = str(tmp_path / "ledger.db")
    new_ledger(ledger_path, "message_id TEXT NOT NULL, leased_at REAL NOT NULL, acked INTEGER NOT NULL, "
                            "pid INTEGER NOT NULL", table="acks")

    # No lease the killed child takes can have started before this instant.
    before_lease = time.time()
    child = subprocess.run([sys.executable, "-P", "-c", _LEASE_AND_DIE, store.to_json(), str(MESSAGES // 2),
                            str(VISIBILITY_MS)],
                           env=child_env(), capture_output=True, text=True, timeout=60, check=False)
    assert child.returncode == -signal.SIGKILL, child.stderr
    held = child.stdout.split()
    assert len(held) == MESSAGES // 2

    # Two processes lease and acknowledge from the start of the held
    # messages' visibility time out to past its end.
    leasers = [subprocess.Popen([sys.executable, "-P", "-c", _LEASE_AND_ACK, store.to_json(), ledger_path],
                                env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
               for _ in range(2)]
    with reaped(leasers):
        try:
            wait_until(lambda: rows(ledger_path, "SELECT COUNT(DISTINCT message_id) FROM acks")[0][0] == MESSAGES,
                       "every message to be acknowledged")
        finally:
            (tmp_path / "stop").touch()
            for leaser in leasers:
                _, errors = leaser.communicate(timeout=DEADLINE_SECONDS)
                assert leaser.returncode == 0, errors

    acks = rows(ledger_path, "SELECT message_id, leased_at, acked FROM acks")
    # Under leases that outlive the test, each message was taken once by the
    # survivors, and that one ack took.
    assert sorted((message_id, acked) for message_id, _, acked in acks) == sorted(
        (message_id, 1) for message_id in ids_of(queue))
    assert set(held) <= {message_id for message_id, *_ in acks}
    # The killed child's messages were not handed out again before its lease
    # ran out (a millisecond of slack: the store's clock counts whole ones).
    assert all(leased_at - before_lease >= VISIBILITY_MS / 1000 - 0.001
               for message_id, leased_at, _ in acks if message_id in held)
    assert queue.lease_topic_messages("t", "s", MESSAGES, 60_000) == []
    assert not any(queue.ack_message("t", "s", message_id) for message_id in ids_of(queue))
    # The held messages were leased twice, the others once (Redis keeps a
    # lease's end, not how many there were).
    if store.backend != "redis":
        assert sorted(store.rows("SELECT message_id, attempts FROM topic_deliveries")) == sorted(
            (message_id, 2 if message_id in held else 1) for message_id in ids_of(queue))


def ids_of(queue):
    """The ids of every message of the log topic "t", oldest first, read by
    the cursor of a subscription of their own, apart from the leases."""
    return [message[0] for message in queue.read_topic_messages("t", "cursor", MESSAGES + 1)]


def test_a_delivery_of_a_killed_worker_is_recovered_and_run_by_another_worker(setup):
    setup.queue.register_subscription("orders", "slow", "work")
    [delivery] = setup.queue.publish("orders", 60.0)
    killed = setup.worker(worker_id="killed")
    wait_until(lambda: setup.events(delivery.id)[0] == 1, "the delivery to start")
    killed.send_signal(signal.SIGKILL)
    killed.communicate(timeout=DEADLINE_SECONDS)
    assert setup.queue.get_job(delivery.id).status == "running"
    assert backlog(setup.queue) == (0, 1, 0)
    recover_in_another_worker(setup, delivery.id, "the lost delivery")
    job = setup.queue.get_job(delivery.id)
    assert (job.retry_count, setup.queue.result(delivery.id)) == (1, 60.0)
    # Recovered as the same delivery of the same subscription.
    assert (json.loads(job.notes), job.task_name) == ({"topic": "orders", "subscription": "slow"}, "work")
    assert setup.events(delivery.id) == (2, 1)
    assert setup.claims() == 0
    assert [entry["error"] for entry in setup.queue.get_job_errors(delivery.id)] == [
        "worker killed died; recovering in-flight job"]
    assert backlog(setup.queue) == (0, 0, 0)


def backlog(queue):
    """(pending, running, dead) of the one subscription's deliveries."""
    [entry] = queue.topic_backlog_stats()
    return entry[6:9]
