"""The remote executor: drovek._drovek.Executor attached to the scheduler
endpoint of scheduler_endpoint.py, over a Unix socket or TCP, running the
jobs it is sent in real prefork children of executor_app.py, which count
every run of each task body in files."""

import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest

from drovek._drovek import Executor
from scheduler_endpoint import MAX_PAYLOAD_BYTES, OUTCOME_TYPES, encode_frame
from test_worker_support import alive, children_of, leaving_child_program, reaped, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
APP_PATH = "executor_app:queue"
APP_FILE = os.path.join(HERE, "executor_app.py")
TASKS = ["echo", "nothing", "rejected", "flaky", "lazy", "slow", "chatty", "doomed", "marked"]
# What any single wait of these tests may take at most, the 10 s handshake
# time-out and the 30 s shutdown budget included, so that a misbehaving
# executor fails a test rather than hanging it.
DEADLINE = 45
DRAINING = "executor did not run '{}': the executor is draining"
CHILD_LEFT = "executor did not run '{}': the prefork child that was to run it left on a stop signal"
DUPLICATE = ("executor did not run '{}': a job of this id is already running here, and its own outcome will follow "
             "(duplicate)")
NO_TASKS = "no tasks are registered on this app, so the executor would never be sent any work"
REFUSED = "the scheduler refused the attach (check the attach token)"
DEFAULT_ID = re.compile(r"python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@pytest.fixture
def runs(tmp_path, monkeypatch):
    """Readies executor_app for the children; returns ``runs(task, job_id)``,
    how often that job's body ran."""
    folder = tmp_path / "runs"
    folder.mkdir()
    monkeypatch.setenv("EXECUTOR_TEST_DB", str(tmp_path / "app.db"))
    monkeypatch.setenv("EXECUTOR_TEST_RUNS", str(folder))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    # "python -m" puts the children's working folder first on their path: it
    # must hold no drovek source tree.
    monkeypatch.chdir(tmp_path)

    def count(task, job_id):
        path = folder / task
        return path.read_text().split().count(job_id) if path.exists() else 0

    return count


_EARLIER_CHILDREN = set()


@pytest.fixture(autouse=True)
def _note_earlier_children():
    """Children that earlier tests left for the whole session are not the executor's."""
    _EARLIER_CHILDREN.clear()
    _EARLIER_CHILDREN.update(child_processes())


def child_processes():
    """The ids of this process's children, zombies included."""
    found = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent == os.getpid():
            found.add(int(entry))
    return found - _EARLIER_CHILDREN


def executor_threads():
    """The names of this process's native threads of an executor session
    (drovek-ex-*) and of its prefork pool (drovek-pf-*), sorted. The thread
    that starts children lasts as long as the process and is not one of them."""
    names = []
    for task in os.listdir("/proc/self/task"):
        with contextlib.suppress(OSError), open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return sorted(name for name in names if name.startswith(("drovek-ex-", "drovek-pf-")))


def open_sockets():
    """The socket inodes this process holds open."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith("socket:"):
                found.add(target)
    return found


def bounded(call, seconds=DEADLINE):
    """``call()`` on a thread of its own, its result or its exception, failing
    the test when it has not returned within ``seconds``."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"{call} did not return within {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture
def attach():
    """``attach(address, slots, **options)``: an Executor of executor_app's
    tasks, constructed within the deadline; any the test leaves running is
    shut down after it."""
    made = []

    def construct(address, slots=2, **options):
        made.append(bounded(lambda: Executor(address, APP_PATH, TASKS, slots, **options)))
        return made[-1]

    yield construct
    for executor in made:
        bounded(executor.shutdown)


def assert_left_nothing():
    assert child_processes() == set()
    assert executor_threads() == []


def shown(endpoint):
    """The address as the executor's errors show it."""
    return endpoint.address if endpoint.address.startswith("unix:") else f"tcp://{endpoint.address}"


# -- refused constructions -------------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, error, text",
    [
        ({"slots": 0}, ValueError, "slots must be at least 1"),
        ({"slots": 0, "tasks": []}, ValueError, "slots must be at least 1"),
        ({"tasks": []}, ValueError, NO_TASKS),
        ({"tasks": ()}, ValueError, NO_TASKS),
        ({"tasks": "echo"}, TypeError, "'tasks'"),
        ({"tasks": ["echo", 3]}, TypeError, "'tasks'"),
        ({"address": 5}, TypeError, "'address'"),
        ({"app_path": None}, TypeError, "'app_path'"),
        ({"slots": "2"}, TypeError, "'slots'"),
        ({"token": 7}, TypeError, "'token'"),
        ({"executor_id": b"id"}, TypeError, "'executor_id'"),
    ],
)
def test_bad_arguments_are_refused_before_any_connection(changes, error, text):
    arguments = {"address": "unix:/nowhere/scheduler.sock", "app_path": APP_PATH, "tasks": ["echo"], "slots": 1,
                 **changes}
    with pytest.raises(error) as raised:
        Executor(**arguments)
    if error is ValueError:
        assert str(raised.value) == text
    else:
        assert text in " ".join([str(raised.value), *getattr(raised.value, "__notes__", [])])
    assert_left_nothing()


def test_unusable_addresses_name_what_is_wrong(attach, tmp_path):
    # A socket bound to a port but not listening: connecting to it is
    # refused, and no other process can take the port meanwhile.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    missing = tmp_path / "absent.sock"
    unreachable = "could not reach the scheduler at {}: "
    cases = [
        ("", "an attach address must not be empty", True),
        ("   ", "an attach address must not be empty", True),
        ("unix:", "a unix attach address needs a socket path, e.g. unix:/run/drovek.sock", True),
        ("unix:   ", "a unix attach address needs a socket path, e.g. unix:/run/drovek.sock", True),
        ("localhost", "'localhost' has no port \u2014 an attach address looks like host:port or unix:/run/drovek.sock",
         True),
        ("tcp://", "'tcp://' has no port \u2014 an attach address looks like host:port or unix:/run/drovek.sock", True),
        (f"127.0.0.1:{port}", unreachable.format(f"tcp://127.0.0.1:{port}"), False),
        (f" :{port} ", unreachable.format(f"tcp://127.0.0.1:{port}"), False),
        (f"tcp://:{port}", unreachable.format(f"tcp://127.0.0.1:{port}"), False),
        (f"unix:{missing}", unreachable.format(f"unix:{missing}"), False),
    ]
    sockets_before = open_sockets()
    try:
        for address, text, whole in cases:
            with pytest.raises(RuntimeError) as raised:
                attach(address)
            message = str(raised.value)
            assert message == text if whole else (message.startswith(text) and len(message) > len(text)), address
        assert open_sockets() == sockets_before
    finally:
        closed.close()
    assert_left_nothing()


@pytest.mark.parametrize(
    "transport, endpoint_options, executor_options, expected",
    [
        ("unix", {"handshake": "close"}, {}, REFUSED),
        ("unix", {"token": "sesame"}, {"token": "wrong"}, REFUSED),
        ("tcp", {"token": "sesame"}, {}, REFUSED),
        ("unix", {"handshake": "job_first"}, {}, "could not attach to {}: expected a hello_ack frame"),
        ("unix", {"handshake": "version_2"}, {}, "could not attach to {}: protocol version mismatch: we speak 1, "
                                                 "peer speaks 2"),
        ("tcp", {"handshake": "version_2"}, {}, "could not attach to {}: protocol version mismatch: we speak 1, "
                                                "peer speaks 2"),
    ],
)
def test_a_failed_handshake_raises_and_leaves_nothing_behind(attach, runs, scheduler_endpoint, transport,
                                                             endpoint_options, executor_options, expected):
    endpoint = scheduler_endpoint(transport, **endpoint_options)
    sockets_before = open_sockets()

    with pytest.raises(RuntimeError) as raised:
        attach(endpoint.address, **executor_options)

    assert str(raised.value) == expected.format(shown(endpoint))
    assert endpoint.hello["tasks"] == TASKS
    # The endpoint closes its side once the executor has closed its own.
    endpoint.wait_closed(DEADLINE)
    assert open_sockets() == sockets_before
    assert_left_nothing()


def test_a_scheduler_that_never_answers_fails_the_attach_after_the_handshake_time_out(attach, runs,
                                                                                      scheduler_endpoint):
    endpoint = scheduler_endpoint("tcp", handshake="silent")
    sockets_before = open_sockets()
    started = time.monotonic()

    with pytest.raises(RuntimeError) as raised:
        attach(endpoint.address)

    assert 9 <= time.monotonic() - started < 20
    assert str(raised.value) == (f"could not attach to {shown(endpoint)}: no answer to the hello came from the "
                                 "scheduler within 10 s")
    endpoint.wait_closed(DEADLINE)
    assert open_sockets() == sockets_before
    assert_left_nothing()


# -- sessions ------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_a_session_runs_jobs_answers_each_and_shuts_down_cleanly(attach, runs, scheduler_endpoint, transport):
    endpoint = scheduler_endpoint(transport, token="sesame")
    # Room for the six jobs below: an executor holds twice its slots in
    # jobs waiting for a child and declines more.
    executor = attach(endpoint.address, slots=3, token="sesame")

    hello = endpoint.hello
    assert DEFAULT_ID.fullmatch(hello["executor_id"])
    assert hello == {"type": "hello", "executor_id": hello["executor_id"], "sdk": "python", "version": "1.0.0",
                     "tasks": TASKS, "slots": 3, "protocol_version": 1, "token": "sesame"}
    peer = endpoint.address if transport == "unix" else f"tcp:{endpoint.address}"
    identities = (executor.scheduler_id, executor.executor_id, executor.peer)
    assert identities == ("test-scheduler", hello["executor_id"], peer)
    assert executor.is_running() and executor.wait(0) is False

    values = [{"n": 1, "text": "\u00e9t\u00e9"}, b"\x00\xff" * 1000, None]
    sent = {endpoint.send_job("echo", (value,)): "echo" for value in values}
    sent[endpoint.send_job("nothing")] = "nothing"
    # task, retry_count, max_retries, should_retry, the exception's line
    failing = [("rejected", 1, 4, False, "ValueError: rejected for good"),
               ("flaky", 2, 5, True, "RuntimeError: worth another try")]
    failures = {endpoint.send_job(task, retry_count=count, max_retries=limit): (task, count, limit, retry, text)
                for task, count, limit, retry, text in failing}
    sent.update((job_id, case[0]) for job_id, case in failures.items())
    outcomes = endpoint.wait_outcomes(sent, DEADLINE)
    assert executor_threads() == ["drovek-ex-beat", "drovek-ex-read", "drovek-ex-run", "drovek-ex-send",
                                  "drovek-pf-r0", "drovek-pf-r1", "drovek-pf-r2", "drovek-pf-route", "drovek-pf-watch"]

    for job_id, value in zip(sent, [*values, None]):
        frame = outcomes[job_id]
        assert frame.type == "success" and frame.header["wall_time_ns"] > 0
        if value is None:
            assert frame.header["result_len"] is None and frame.payload == b""
        else:
            assert frame.header["result_len"] == len(frame.payload) and cloudpickle.loads(frame.payload) == value
    for job_id, (task, count, limit, retry, text) in failures.items():
        frame = outcomes[job_id]
        # The traceback starts at the task's own frame.
        assert frame.type == "failure" and re.fullmatch(
            rf'Traceback \(most recent call last\):\n  File "{re.escape(APP_FILE)}", line \d+, in {task}\n.*\n'
            rf'{re.escape(text)}', frame.header["error"], re.DOTALL), frame.header["error"]
        fields = ("task_name", "retry_count", "max_retries", "should_retry", "timed_out")
        assert tuple(frame.header[field] for field in fields) == (task, count, limit, retry, False)
    assert {job_id: runs(task, job_id) for job_id, task in sent.items()} == dict.fromkeys(sent, 1)
    # A value no pickle can store ends its job without a retry: the body ran.
    lazy = endpoint.send_job("lazy", (3,))
    frame = endpoint.wait_outcomes([lazy], DEADLINE)[lazy]
    assert (frame.type, frame.header["error"], frame.header["should_retry"], runs("lazy", lazy)) == (
        "failure", "the task returned a value of type 'generator', which could not be stored: TypeError: cannot "
        "pickle 'generator' object", False, 1)

    executor.stop()
    assert executor.wait(0) is True and not executor.is_running()
    # The drain tells the scheduler that no slot is free any more.
    endpoint.wait_until(lambda: [frame.header for frame in endpoint.frames("heartbeat")][-1:] == [
        {"type": "heartbeat", "free_slots": 0}], "heartbeat of no free slots", DEADLINE)

    late = endpoint.send_job("echo", ("too late",), retry_count=1, max_retries=3)
    declined = endpoint.wait_outcomes([late], DEADLINE)[late]
    assert declined.type == "failure" and declined.header == {
        "type": "failure", "job_id": late, "error": DRAINING.format("echo"), "retry_count": 1, "max_retries": 3,
        "task_name": "echo", "wall_time_ns": 0, "should_retry": True, "timed_out": False}
    assert runs("echo", late) == 0

    assert bounded(executor.shutdown) is None
    assert bounded(executor.shutdown) is None
    executor.stop()
    assert not executor.is_running() and executor.wait(0) is True
    assert (executor.scheduler_id, executor.executor_id, executor.peer) == identities
    endpoint.wait_closed(DEADLINE)
    assert_left_nothing()


def test_the_scheduler_cancels_a_running_job_and_ends_the_session_with_a_shutdown_frame(attach, runs,
                                                                                       scheduler_endpoint):
    endpoint = scheduler_endpoint()
    executor = attach(endpoint.address, slots=2)
    cancelled = endpoint.send_job("slow", (60,))
    finishing = endpoint.send_job("slow", (1.0,))
    wait_until(lambda: runs("slow", cancelled) and runs("slow", finishing), "both slow jobs to start")

    endpoint.send_cancel(cancelled)
    assert endpoint.wait_outcomes([cancelled], DEADLINE)[cancelled].type == "cancelled"
    endpoint.send_shutdown()
    assert bounded(lambda: executor.wait(20_000)) is True
    # The job in flight still ends with its answer.
    assert endpoint.wait_outcomes([finishing], DEADLINE)[finishing].type == "success"
    bounded(executor.shutdown)

    assert runs("slow", cancelled) == runs("slow", finishing) == 1
    assert_left_nothing()


@pytest.mark.parametrize("capabilities", [["side_channel"], []])
def test_progress_and_task_logs_reach_the_scheduler_before_the_outcome_only_when_it_takes_them(
        attach, runs, scheduler_endpoint, capabilities):
    endpoint = scheduler_endpoint(capabilities=capabilities)
    executor = attach(endpoint.address, slots=1, executor_id="")
    assert endpoint.hello["executor_id"] == "" and executor.executor_id == ""
    job_id = endpoint.send_job("chatty", (4,))
    assert endpoint.wait_outcomes([job_id], DEADLINE)[job_id].type == "success"
    bounded(executor.shutdown)

    frames = endpoint.frames()
    success = next(index for index, frame in enumerate(frames) if frame.type == "success")
    side = [frame for frame in frames if frame.type in ("progress", "task_log")]
    if not capabilities:
        assert side == []
    else:
        assert all(frames.index(frame) < success for frame in side)
        progress = [frame.header for frame in side if frame.type == "progress"]
        # Reports the results thread had not sent yet are coalesced into
        # the latest one, so only the last is certain.
        assert progress and progress[-1] == {"type": "progress", "job_id": job_id, "progress": 100}
        logs = [(frame.header, frame.payload) for frame in side if frame.type == "task_log"]
        extras = [None, b"extra 2", None, b"extra 4"]
        assert logs == [
            ({"type": "task_log", "job_id": job_id, "task_name": "chatty", "level": "INFO", "message": f"step {step}",
              "extra_len": extra and len(extra)}, extra or b"") for step, extra in zip(range(1, 5), extras)]
    assert runs("chatty", job_id) == 1
    assert_left_nothing()


def test_a_child_killed_mid_job_fails_that_job_for_a_retry_and_is_replaced(attach, runs, scheduler_endpoint):
    endpoint = scheduler_endpoint()
    executor = attach(endpoint.address, slots=1)
    doomed = endpoint.send_job("doomed")
    after = [endpoint.send_job("echo", ("first",))]
    outcomes = endpoint.wait_outcomes([doomed, *after], DEADLINE)
    assert outcomes[doomed].type == "failure" and outcomes[doomed].header["should_retry"] is True
    assert cloudpickle.loads(outcomes[after[0]].payload) == "first"

    endpoint.send_job("doomed", job_id=doomed, retry_count=1)
    after.append(endpoint.send_job("echo", ("second",)))
    retried = endpoint.wait_until(lambda: (frame := endpoint.outcome(doomed)).type == "success" and frame,
                                  "the retried job's success", DEADLINE)
    assert cloudpickle.loads(endpoint.wait_outcomes(after, DEADLINE)[after[1]].payload) == "second"
    # The one slot's child runs the job again: it is a new process.
    assert cloudpickle.loads(retried.payload) in child_processes()
    # With every job answered, the next heartbeat finds the slot free.
    assert endpoint.wait_frame("heartbeat", DEADLINE, after=len(endpoint.frames())).header["free_slots"] == 1
    bounded(executor.shutdown)

    assert runs("doomed", doomed) == 2
    assert [runs("echo", job_id) for job_id in after] == [1, 1]
    assert_left_nothing()


def test_a_job_sent_again_while_it_runs_is_declined_and_runs_once(attach, runs, scheduler_endpoint):
    endpoint = scheduler_endpoint()
    executor = attach(endpoint.address, slots=2)
    job = endpoint.send_job("slow", (2.0,))
    wait_until(lambda: runs("slow", job), "the job to start")
    endpoint.send_job("slow", (2.0,), job_id=job)

    def answers(count):
        found = [frame for frame in endpoint.frames() if frame.type in OUTCOME_TYPES and frame.header["job_id"] == job]
        return len(found) >= count and found

    declined, finished = endpoint.wait_until(lambda: answers(2), "both answers", DEADLINE)
    # Not to be sent again: the job runs, and its own outcome comes next.
    assert declined.header == {"type": "failure", "job_id": job, "error": DUPLICATE.format("slow"), "retry_count": 0,
                               "max_retries": 3, "task_name": "slow", "wall_time_ns": 0, "should_retry": False,
                               "timed_out": False}
    assert finished.type == "success"
    # Once answered, the id may come again, as a retry does.
    endpoint.send_job("slow", (0,), job_id=job, retry_count=1)
    assert endpoint.wait_until(lambda: answers(3), "the retry's answer", DEADLINE)[2].type == "success"
    bounded(executor.shutdown)

    assert runs("slow", job) == 2
    assert_left_nothing()


def test_a_job_that_reaches_a_prefork_child_as_it_leaves_is_declined_as_that_childs_and_the_executor_serves_on(
        attach, runs, scheduler_endpoint, tmp_path, monkeypatch, caplog):
    # The first child gets SIGTERM as the first job reaches it.
    monkeypatch.setenv("DROVEK_PYTHON", leaving_child_program(tmp_path))
    endpoint = scheduler_endpoint()
    executor = attach(endpoint.address, slots=1)
    job = endpoint.send_job("echo", ("first",), retry_count=1, max_retries=4)
    declined = endpoint.wait_outcomes([job], DEADLINE)[job]
    assert (tmp_path / "left.flag").exists()
    # Not the executor's drain: the endpoint sends the job again.
    assert declined.header == {"type": "failure", "job_id": job, "error": CHILD_LEFT.format("echo"), "retry_count": 1,
                               "max_retries": 4, "task_name": "echo", "wall_time_ns": 0, "should_retry": True,
                               "timed_out": False}
    assert runs("echo", job) == 0
    wait_until(lambda: f"declining job {job}: the prefork child that was to run it left on a stop signal" in caplog.text,
               "the decline's warning")

    # The child started in its place runs it, and the jobs after it.
    sent = [endpoint.send_job("echo", ("again",), job_id=job, retry_count=1, max_retries=4)]
    for n in range(3):
        answer = endpoint.wait_until(lambda: (frame := endpoint.outcome(sent[-1])) and frame.type != "failure"
                                     and frame, "the job's answer", DEADLINE)
        assert answer.type == "success"
        sent.append(endpoint.send_job("echo", (n,)))
    endpoint.wait_outcomes(sent[-1:], DEADLINE)
    assert [cloudpickle.loads(endpoint.outcome(job_id).payload) for job_id in sent] == ["again", 0, 1, 2]
    assert executor.is_running()
    bounded(executor.shutdown)

    assert [runs("echo", job_id) for job_id in sent] == [1, 1, 1, 1]
    assert_left_nothing()


# An executor in a process of its own, for a test to kill: attached to the
# endpoint at argv[1], it serves until the session ends.
_EXECUTOR_PROCESS = f"""
import sys
from drovek._drovek import Executor

executor = Executor(sys.argv[1], {APP_PATH!r}, ["marked"], 1)
while not executor.wait(100):
    pass
"""


def test_a_killed_executor_process_takes_its_running_child_with_it(attach, runs, scheduler_endpoint):
    endpoint = scheduler_endpoint()
    process = subprocess.Popen([sys.executable, "-c", _EXECUTOR_PROCESS, endpoint.address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with reaped([process]):
        endpoint.wait_hello(DEADLINE)
        job = endpoint.send_job("marked", (15,))
        wait_until(lambda: runs("marked", job) == 1, "the job to start", DEADLINE)
        [child] = children_of(process.pid)
        process.send_signal(signal.SIGKILL)
        process.wait(DEADLINE)
        killed_at = time.monotonic()
        # Long before its 15 s body would end, however busy the machine.
        wait_until(lambda: not alive(child), "the child to end with its executor", 10)
        assert time.monotonic() - killed_at < 10
    # Its body never got to its end, and never will.
    assert runs("marked_end", job) == 0

    # The scheduler sends the lost job to another executor, which runs it once more.
    again = scheduler_endpoint()
    executor = attach(again.address, slots=1)
    again.send_job("marked", (0,), job_id=job, retry_count=1)
    assert again.wait_outcomes([job], DEADLINE)[job].type == "success"
    bounded(executor.shutdown)
    assert (runs("marked", job), runs("marked_end", job)) == (2, 1)
    assert_left_nothing()


def _job_header(**changes):
    header = {"type": "job", "id": "bad-job", "task_name": "echo", "payload_len": 0, "retry_count": 0,
              "max_retries": 0, "queue": "default", "timeout_ms": 0, "namespace": None, "disabled_middleware": [],
              "metadata": None}
    header.update(changes)
    return {key: value for key, value in header.items() if value is not ...}


# (what the endpoint sends, whether the session ends on it)
BAD_FRAMES = {
    "header over the limit": (b'{"type":"cancel","job_id":"' + b"x" * 70_000 + b'"}\n', True),
    "header that is no JSON": (b'{"type":"job",\n', True),
    "job without its time-out": (encode_frame(_job_header(timeout_ms=...)), True),
    "payload over the limit": (encode_frame(_job_header(payload_len=MAX_PAYLOAD_BYTES + 1)), True),
    "hello_ack mid-stream": (encode_frame({"type": "hello_ack", "scheduler_id": "again", "protocol_version": 1,
                                           "capabilities": []}), False),
    "unknown frame type": (encode_frame({"type": "rebalance", "payload_len": 5}, b"\n\n{}\n") +
                           encode_frame({"type": "Job", "id": "not a job"}), False),
}


@pytest.mark.parametrize("case", BAD_FRAMES)
def test_bad_frames_from_the_scheduler_end_the_session_or_are_skipped_and_no_job_is_lost(attach, runs,
                                                                                       scheduler_endpoint, case):
    data, ends = BAD_FRAMES[case]
    endpoint = scheduler_endpoint()
    executor = attach(endpoint.address, slots=2)
    running = endpoint.send_job("slow", (1.0,))
    wait_until(lambda: runs("slow", running), "the slow job to start")
    following, frame = endpoint.job_frame("echo", ("after",))
    endpoint.send_raw(data + frame)
    if ends:
        assert bounded(lambda: executor.wait(20_000)) is True
        assert not executor.is_running()
    # The job in flight is answered either way, over the open connection.
    assert endpoint.wait_outcomes([running], DEADLINE)[running].type == "success"
    if not ends:
        assert endpoint.wait_outcomes([following], DEADLINE)[following].type == "success"
        assert executor.is_running()
    bounded(executor.shutdown)

    assert runs("slow", running) == 1
    # A job behind a frame that ended the session is never read.
    assert runs("echo", following) == (0 if ends else 1)
    assert (endpoint.outcome(following) is None) == ends
    assert_left_nothing()


# An executor in a process of its own whose logging nobody set up: attached
# to the endpoint at argv[1], it serves until the session ends, then shuts
# down.
_UNCONFIGURED_EXECUTOR_PROCESS = f"""
import sys
from drovek._drovek import Executor

executor = Executor(sys.argv[1], {APP_PATH!r}, ["echo"], 1)
while not executor.wait(100):
    pass
executor.shutdown()
"""


def test_a_frame_that_breaks_the_protocol_ends_the_session_with_a_warning_in_pythons_log(runs, scheduler_endpoint):
    endpoint = scheduler_endpoint()
    process = subprocess.Popen([sys.executable, "-c", _UNCONFIGURED_EXECUTOR_PROCESS, endpoint.address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    with reaped([process]):
        executor_id = endpoint.wait_hello(DEADLINE)["executor_id"]
        endpoint.send_raw(b'{"type":"job",\n')
        _, errors = process.communicate(timeout=DEADLINE)
    assert process.returncode == 0, errors
    # The package's last resort writes a warning that no handler took, with its time.
    [line] = errors.splitlines()
    assert re.match(rf"\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d,\d{{3}} WARNING drovek\.worker\.executor: \[drovek\] executor "
                    rf"{executor_id} read error: malformed frame header: ", line), errors
