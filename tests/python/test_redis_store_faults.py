"""A Redis store in the states a server can leave it in, worked by real worker processes on a redis-server of the
test's own: a running job's claim has no lifetime, and the sweep takes away the one an earlier version gave it,
so a job that outlives it keeps its success; a store emptied under a running worker (FLUSHDB, or a restart of a
server that keeps nothing) is opened again by a new producer and worker, and every job runs once; a server whose
memory policy may evict keys is named once as a queue opens on it.

Each worker test counts, through a ledger of its own, how often each task body started and ended, and checks
every job's final state."""

import logging
import signal
import time

import pytest

import drovek
from differences import differing
from store_access import REDIS_PREFIX, Store, redis_key
from test_worker_faults import OwnRedisServer, Setup, own_redis  # noqa: F401 (a fixture)
from test_worker_support import DEADLINE_SECONDS, new_queue, reaped, wait_until


def stop(worker):
    worker.send_signal(signal.SIGINT)
    worker.communicate(timeout=DEADLINE_SECONDS)
    assert worker.returncode == 130


def test_a_running_jobs_claim_has_no_lifetime_and_outlives_one_an_earlier_version_gave_it(tmp_path, own_redis):
    # The job runs for 20 s. Its claim is given what an earlier version's
    # claim of two hours ago carried, a lifetime, here one that ends 8 s
    # on: the sweep of the worker, reaping at every cycle, must take it
    # away, so the job's success is stored, once, long after that end.
    store = Store({"backend": "redis", "db_url": own_redis.url})
    setup = Setup(tmp_path, store)
    with reaped(setup.processes):
        job = setup.work.delay(20).id
        log_path = tmp_path / "worker.log"
        with open(log_path, "w") as log:
            worker = setup.worker(stderr=log, REAP=1)
        wait_until(lambda: setup.events(job)[0] == 1, "the job to start")
        client = store.redis()
        claim = redis_key("exec_claim", job)
        assert client.pttl(claim) == -1, "a claim of this version has no lifetime"

        client.zadd(f"{REDIS_PREFIX}exec_claims:by_time", {job: int(time.time() * 1000) - 7_200_000})
        client.pexpire(claim, 8_000)
        wait_until(lambda: client.pttl(claim) == -1, "the sweep to take the claim's lifetime away", seconds=8)
        wait_until(lambda: setup.queue.get_job(job).status == "complete", "the job to complete", seconds=60)
        assert client.exists(claim) == 0
        stop(worker)
    log = log_path.read_text()
    assert "taken back" not in log and "recovering in-flight job" not in log, log
    assert setup.events(job) == (1, 1)
    assert setup.queue.get_job(job).retry_count == 0


def empty_by_flushdb(server, store):
    store.redis().flushdb()


def empty_by_restart(server, store):
    # Started again with nothing written to disk: the server keeps nothing.
    server.kill()
    store.close()
    server.start("--appendonly", "no")


@pytest.mark.parametrize("empty", [empty_by_flushdb, empty_by_restart], ids=["flushdb", "restart"])
def test_a_store_emptied_under_a_running_worker_opens_again_and_every_job_runs_once(tmp_path, own_redis, empty):
    # The worker of this version goes on beating once its store is empty;
    # a producer and a worker that open the store then must not take it for
    # a worker of an earlier version, and the jobs they bring run once each,
    # on either worker.
    store = Store({"backend": "redis", "db_url": own_redis.url})
    setup = Setup(tmp_path, store)
    setup.slow(False)
    with reaped(setup.processes):
        before = [job.id for job in setup.work.map([(0,)] * 20)]
        logs = [tmp_path / "first.log", tmp_path / "second.log"]
        with open(logs[0], "w") as log:
            first = setup.worker(worker_id="first", stderr=log, LOG_LEVEL="INFO")
        wait_until(lambda: all(setup.queue.get_job(i).status == "complete" for i in before), "the first jobs")
        empty(own_redis, store)
        wait_until(lambda: store.redis().exists(redis_key("worker", "first")) == 1, "the running worker to beat again")

        producer = new_queue(store)
        work = producer.task(name="work")(lambda seconds: seconds)
        jobs = [job.id for job in work.map([(0.01,)] * 40)]
        with open(logs[1], "w") as log:
            second = setup.worker(worker_id="second", stderr=log, LOG_LEVEL="INFO")
        wait_until(lambda: all(producer.get_job(i).status == "complete" for i in jobs), "every job to complete",
                   seconds=60)
        assert first.poll() is None and second.poll() is None
        # The first worker may have run every job before the second one has
        # registered: both are listed once the second has started.
        wait_until(lambda: {worker["worker_id"] for worker in producer.list_workers()} == {"first", "second"},
                   "both workers to be listed")
        stop(first)
        stop(second)
    for path in logs:
        assert "earlier version" not in path.read_text(), path.read_text()
    assert differing({i: setup.events(i) for i in before + jobs}, dict.fromkeys(before + jobs, (1, 1))) == {}
    assert differing({i: producer.get_job(i).retry_count for i in jobs}, dict.fromkeys(jobs, 0)) == {}


@pytest.mark.parametrize("options, warned, noted", [
    (("--maxmemory-policy", "allkeys-lru"), "allkeys-lru", False),
    (("--maxmemory-policy", "volatile-ttl"), "volatile-ttl", False),
    (("--maxmemory-policy", "noeviction"), None, False),
    (("--rename-command", "CONFIG", '""'), None, True),
], ids=["allkeys-lru", "volatile-ttl", "noeviction", "config-refused"])
def test_a_server_that_may_evict_keys_is_named_once_as_a_queue_opens(tmp_path, caplog, options, warned, noted):
    server = OwnRedisServer(tmp_path / "redis")
    server.start(*options)
    try:
        caplog.set_level(logging.DEBUG, logger="drovek")
        queue = drovek.Queue(db_url=server.url)
        # The queue works whatever its server said.
        job = queue.task(name="t")(lambda: None).delay().id
        assert queue.get_job(job).status == "pending"
        del queue
    finally:
        server.kill()
    about = [record for record in caplog.records if "maxmemory-policy" in record.getMessage()]
    warnings = [record.getMessage() for record in about if record.levelno == logging.WARNING]
    if warned:
        assert len(warnings) == 1, warnings
        assert f"maxmemory-policy is {warned}" in warnings[0] and "noeviction" in warnings[0], warnings
        assert "vanish" in warnings[0], warnings
    else:
        assert warnings == []
    debug = [record.getMessage() for record in about if record.levelno == logging.DEBUG]
    assert len(debug) == (1 if noted else 0), debug
