"""A PostgreSQL server that refuses writes for a while, as after a
fail-over a standby or a demoted primary does, and then takes them again.

The sessions a pool opened meanwhile stay read-only whatever the server
becomes; each is replaced at its first refused write, so the queue writes
again as soon as the server does. The fault is made on a cluster of the
test's own: its role is made read-only and its sessions ended, so that
every session opened from then on is read-only, then made writable again
without ending those sessions."""

import contextlib
import glob
import logging
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import psycopg
import pytest

import drovek
from test_worker_support import DEADLINE_SECONDS, running_worker, wait_until

READ_ONLY = "(SQLSTATE 25006)"


def _unavailable(message):
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _answers(url):
    try:
        psycopg.connect(url, connect_timeout=5).close()
        return True
    except psycopg.OperationalError:
        return False


@pytest.fixture
def cluster():
    """The admin URL of a PostgreSQL cluster of the test's own, stopped by
    its pid and removed at the end. PostgreSQL refuses to run as root: as
    root the cluster runs as the postgres user, which owns its directory."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda path: int(path.split("/")[-2]))
    if not found:
        _unavailable("PostgreSQL: no server installed (/usr/lib/postgresql/*/bin)")
    bin_dir = found[-1]
    as_server = []
    directory = tempfile.mkdtemp(prefix="drovek-read-only-")
    if os.geteuid() == 0:
        as_server = ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"]
        owner = pwd.getpwnam("postgres")
        os.chown(directory, owner.pw_uid, owner.pw_gid)
    data = os.path.join(directory, "data")
    server = None
    try:
        subprocess.run([*as_server, f"{bin_dir}/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                        "--locale=C.UTF-8", "--no-sync"], check=True, capture_output=True, timeout=300)
        with open(os.path.join(directory, "server.log"), "ab") as log:
            # A port free a moment ago may be taken by the time the server
            # binds it: another is tried then.
            for _ in range(3):
                port = _free_port()
                server = subprocess.Popen([*as_server, f"{bin_dir}/postgres", "-D", data,
                                           "-c", "listen_addresses=127.0.0.1", "-c", f"port={port}",
                                           "-c", f"unix_socket_directories={directory}", "-c", "fsync=off",
                                           "-c", "synchronous_commit=off", "-c", "full_page_writes=off"],
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                url = f"postgresql://postgres@127.0.0.1:{port}/postgres"
                wait_until(lambda: server.poll() is not None or _answers(url), "the cluster to start",
                           seconds=3 * DEADLINE_SECONDS)
                if server.poll() is None:
                    break
                server = None
            else:
                pytest.fail("the test's own PostgreSQL cluster did not start")
        yield url
    finally:
        if server is not None:
            server.send_signal(signal.SIGINT)  # fast shutdown: ends the sessions still open
            try:
                server.wait(timeout=3 * DEADLINE_SECONDS)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def releasing(event):
    """Sets `event` as the block ends, however it ends: a held job that
    never ends would keep its worker from stopping."""
    try:
        yield
    finally:
        event.set()


class Collected(logging.Handler):
    """The messages of the package's log records."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def any(self, *parts):
        return any(all(part in message for part in parts) for message in list(self.messages))


def test_a_pool_replaces_the_sessions_a_server_kept_read_only_once_it_takes_writes(cluster):
    admin = psycopg.connect(cluster, autocommit=True, connect_timeout=10)
    admin.execute("CREATE ROLE app LOGIN")
    admin.execute("CREATE DATABASE app OWNER app")
    store = {"backend": "postgres", "db_url": cluster.replace("postgres@", "app@").replace("/postgres", "/app"),
             "schema": "drovek"}
    worker_queue = drovek.Queue(**store, workers=4, scheduler_poll_interval_ms=10)
    # The caller's own queue and pool, as an application's web process has.
    enqueuer = drovek.Queue(**store)
    go = threading.Event()
    runs = []

    @worker_queue.task(name="hold")
    def hold():
        runs.append((drovek.current_job().id, "start"))
        go.wait(3 * DEADLINE_SECONDS)
        runs.append((drovek.current_job().id, "end"))

    @worker_queue.task(name="quick")
    def quick():
        runs.append((drovek.current_job().id, "start"))
        runs.append((drovek.current_job().id, "end"))

    def ran(job_id, event):
        return runs.count((job_id, event))

    def refusal(call):
        """The error text of `call`, or None when it succeeded."""
        try:
            call()
        except RuntimeError as error:
            return str(error)
        return None

    collected = Collected()
    logging.getLogger("drovek").addHandler(collected)
    try:
        with running_worker(worker_queue, worker_id="read-only-test"), releasing(go):
            held = [enqueuer.enqueue("hold", b"").id for _ in range(2)]
            wait_until(lambda: all(ran(job_id, "start") for job_id in held), "the held jobs to start")

            admin.execute("ALTER ROLE app SET default_transaction_read_only = on")
            ended = [pid for (pid, _) in admin.execute(
                "SELECT pid, pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'app'")]
            wait_until(lambda: admin.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(%s)",
                                             (ended,)).fetchone()[0] == 0, "the role's sessions to end")
            # Every session of the role is read-only from now on; the first
            # calls may still meet a session ended under them.
            refused = []

            def settled():
                refused.append(refusal(lambda: enqueuer.enqueue("quick", b"")))
                return refused[-1] is None or READ_ONLY in refused[-1]

            wait_until(settled, "an enqueue refused by the read-only server")
            assert None not in refused, refused
            go.set()
            wait_until(lambda: all(ran(job_id, "end") for job_id in held), "the held jobs' bodies to end")
            wait_until(lambda: collected.any("not stored yet", READ_ONLY), "an outcome refused by the server",
                       seconds=3 * DEADLINE_SECONDS)
            wait_until(lambda: collected.any("keep-alive failed", READ_ONLY), "a heartbeat refused by the server",
                       seconds=3 * DEADLINE_SECONDS)
            assert [enqueuer.get_job(job_id).status for job_id in held] == ["running", "running"]

            admin.execute("ALTER ROLE app RESET default_transaction_read_only")
            writable_at_ms = int(time.time() * 1000)
            refused_after = []
            quick_jobs = []
            deadline = time.monotonic() + DEADLINE_SECONDS
            while not quick_jobs and len(refused_after) <= 2 and time.monotonic() < deadline:
                try:
                    quick_jobs.append(enqueuer.enqueue("quick", b"").id)
                except RuntimeError as error:
                    refused_after.append(str(error))
                    time.sleep(0.1)
            # At most the one in flight as the server changed, and the one
            # on the session the pool then held.
            assert quick_jobs and len(refused_after) <= 2, refused_after
            quick_jobs += [enqueuer.enqueue("quick", b"").id for _ in range(3)]

            wait_until(lambda: all(enqueuer.get_job(job_id).status == "complete" for job_id in held + quick_jobs),
                       "every job to complete", seconds=3 * DEADLINE_SECONDS)
            wait_until(lambda: any(worker["worker_id"] == "read-only-test" and
                                   worker["last_heartbeat"] >= writable_at_ms for worker in enqueuer.list_workers()),
                       "a heartbeat to land after the server took writes again", seconds=3 * DEADLINE_SECONDS)
    finally:
        logging.getLogger("drovek").removeHandler(collected)
        admin.close()
    for job_id in held + quick_jobs:
        assert (ran(job_id, "start"), ran(job_id, "end")) == (1, 1), job_id
    assert [enqueuer.get_job(job_id).retry_count for job_id in held] == [0, 0]
