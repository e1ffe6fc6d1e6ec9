"""A PostgreSQL server that stops answering is noticed in bounded time.

The queue reaches the server through a proxy of the tests' own (tcp_cut),
which a test freezes: it stops forwarding without closing anything, so
what the client sends is still acknowledged at the TCP level and new
connections are accepted, but no reply ever comes, as with a proxy or a
network gone silent. Every wait below is bounded: a call that hung would
fail its test at the deadline."""

import json
import os
import socket
import subprocess
import sys
import threading
import urllib.parse

import pytest

from store_access import Store
from tcp_cut import TcpCut
from test_worker_support import DEADLINE_SECONDS, child_env, new_queue, reaped, running_worker, wait_until

pytestmark = pytest.mark.parametrize("store", ["postgres"], indirect=True)

SILENT = "no reply from the PostgreSQL server"


@pytest.fixture
def proxy(store):
    parts = urllib.parse.urlsplit(store.options["db_url"])
    made = TcpCut(parts.hostname, parts.port)
    yield made
    made.close()


def through(store, proxy, **parameters):
    """The store with its server reached through `proxy`, and `parameters`
    added to the URL."""
    options = store.options_with_url(**parameters) if parameters else dict(store.options)
    return Store({**options, "db_url": proxy.url(options["db_url"])})


def sockets_to(port):
    """The TCP options of this process's sockets connected to 127.0.0.1:`port`."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
                continue
            probe = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        with probe:
            try:
                if probe.family != socket.AF_INET or probe.getpeername() != ("127.0.0.1", port):
                    continue
            except OSError:
                continue
            found.append({option: probe.getsockopt(level, constant) for option, level, constant in (
                ("keepalive", socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                ("idle", socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                ("interval", socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                ("probes", socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
                ("user_timeout", socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT))})
    return found


BOUNDED = {"keepalive": 1, "idle": 10, "interval": 5, "probes": 3, "user_timeout": 25000}


@pytest.mark.parametrize(("parameters", "expected"), [
    ({}, BOUNDED),
    # What the URL sets itself wins.
    ({"keepalives_idle": "42", "tcp_user_timeout": "7000"}, {**BOUNDED, "idle": 42, "user_timeout": 7000}),
])
def test_the_pool_and_the_change_watch_bound_a_silent_peer_unless_the_url_says_otherwise(store, proxy, parameters,
                                                                                         expected):
    queue = new_queue(through(store, proxy, **parameters))
    with running_worker(queue):
        # The worker's change watch listens on a session of its own.
        wait_until(lambda: len(sockets_to(proxy.port)) >= 2, "the worker's listening session")
        assert sockets_to(proxy.port) == [expected] * len(sockets_to(proxy.port))


def in_thread(call):
    """Runs `call` on a thread; its outcome ("ok", value) or ("raised", error),
    or None while it has not returned."""
    outcome = []

    def run():
        try:
            outcome.append(("ok", call()))
        except Exception as error:  # noqa: BLE001 - handed to the test thread
            outcome.append(("raised", error))

    threading.Thread(target=run, daemon=True).start()
    return lambda: outcome[0] if outcome else None


def test_a_call_and_an_open_on_a_silent_server_fail_as_unreachable_and_the_queue_goes_on_after(store, proxy):
    silent = through(store, proxy)
    queue = new_queue(silent)
    queue.enqueue("app.job", b"", queue="before")
    proxy.freeze()
    try:
        call = in_thread(lambda: queue.enqueue("app.job", b"", queue="frozen"))
        opening = in_thread(lambda: new_queue(silent))
        kind, error = wait_until(call, "the call on the silent connection to return", seconds=3 * DEADLINE_SECONDS)
        assert (kind, type(error)) == ("raised", RuntimeError)
        assert SILENT in str(error)
        kind, error = wait_until(opening, "the opening to give up", seconds=3 * DEADLINE_SECONDS)
        assert kind == "raised"
        assert "error connecting to PostgreSQL" in str(error) and "timeout expired" in str(error)
    finally:
        proxy.thaw()
    job = queue.enqueue("app.job", b"", queue="after")
    assert queue.get_job(job.id).status == "pending"


_APP = """
import json, os, time
import drovek

queue = drovek.Queue(**json.loads(os.environ["STORE"]), workers=4, scheduler_poll_interval_ms=10)

@queue.task(name="hold")
def hold():
    job = drovek.current_job().id
    open(os.path.join("runs", f"{job}.{time.monotonic_ns()}.start"), "w").close()
    while not os.path.exists("go"):
        time.sleep(0.05)
    open(os.path.join("runs", f"{job}.{time.monotonic_ns()}.end"), "w").close()

queue.run_worker(worker_id="silent", drain_timeout_secs=30)
"""


def test_a_worker_notices_its_store_gone_silent_and_finishes_every_job_once_it_answers(store, proxy, tmp_path):
    (tmp_path / "runs").mkdir()
    queue = new_queue(store)
    hold = queue.task(name="hold")(lambda: None)

    def bodies(job_id, event):
        return [name for name in os.listdir(tmp_path / "runs") if name.startswith(job_id) and name.endswith(event)]

    env = {**child_env(), "STORE": through(store, proxy).to_json()}
    with open(tmp_path / "worker.log", "w") as log:
        worker = subprocess.Popen([sys.executable, "-P", "-c",
                                   "import logging; logging.basicConfig(level='WARNING')\n" + _APP],
                                  cwd=str(tmp_path), env=env, stdout=subprocess.DEVNULL, stderr=log)
    with reaped([worker]):
        running = [hold.delay().id for _ in range(4)]
        wait_until(lambda: all(bodies(job_id, "start") for job_id in running), "the first jobs to start")
        proxy.freeze()
        try:
            # The jobs in flight end while their outcomes cannot be stored;
            # new ones come in meanwhile.
            (tmp_path / "go").touch()
            waiting = [hold.delay().id for _ in range(4)]
            wait_until(lambda: SILENT in (tmp_path / "worker.log").read_text(),
                       "the worker to give up on its silent connection", seconds=3 * DEADLINE_SECONDS)
            assert worker.poll() is None
        finally:
            proxy.thaw()
        wait_until(lambda: all(queue.get_job(job_id).status == "complete" for job_id in running + waiting),
                   "every job to complete", seconds=3 * DEADLINE_SECONDS)
        worker.terminate()
        worker.wait(timeout=DEADLINE_SECONDS)
    for job_id in running + waiting:
        assert (len(bodies(job_id, "start")), len(bodies(job_id, "end"))) == (1, 1), job_id
        stored = queue.get_job(job_id)
        assert (stored.status, stored.retry_count) == ("complete", 0)
    assert store.execution_claims() == []


_FORK_WHILE_CONNECTING = """
import json, os, socket, sys, threading, time
import drovek

# A server that accepts and never answers: the kernel takes the connection,
# and this script reads what the client sends without a word back.
silent = socket.create_server(("127.0.0.1", 0))
url = f"postgresql://postgres@127.0.0.1:{silent.getsockname()[1]}/test?connect_timeout=20"

def opening():
    try:
        drovek.Queue(backend="postgres", db_url=url)
    except RuntimeError:
        pass

threading.Thread(target=opening, daemon=True).start()
peer, _ = silent.accept()
# The client's first packet: its connect now waits for an answer.
peer.recv(1024)
started = time.monotonic()
pid = os.fork()
if pid == 0:
    # The connection being opened is the parent's; the child opens its own.
    queue = drovek.Queue(**json.loads(os.environ["STORE"]))
    queue.enqueue("app.job", b"", queue="forked")
    os._exit(0)
took = time.monotonic() - started
_, status = os.waitpid(pid, 0)
print(json.dumps({"fork_seconds": took, "child": os.waitstatus_to_exitcode(status)}))
"""


def test_a_fork_never_waits_for_a_connect_to_a_server_that_does_not_answer(store):
    result = subprocess.run([sys.executable, "-P", "-c", _FORK_WHILE_CONNECTING],
                            env={**child_env(), "STORE": store.to_json()}, capture_output=True, text=True,
                            timeout=3 * DEADLINE_SECONDS)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    # The connect waits up to 20 s for its answer; the fork, not at all.
    assert outcome["child"] == 0 and outcome["fork_seconds"] < 5, outcome
    assert [job.queue for job in new_queue(store).list_jobs(queue="forked")] == ["forked"]
