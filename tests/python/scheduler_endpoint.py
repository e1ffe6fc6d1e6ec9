"""A scheduler endpoint for remote executors, small enough to read whole.

A ``drovek._drovek.Executor`` never listens: it connects to a scheduler
endpoint and serves it. This module is such an endpoint, written as the
example of what one has to do; the executor tests and the benchmark drive
executors through it.

What a real endpoint must do, in order:

1. Listen on a Unix-domain socket path or a TCP port and accept one stream
   connection per executor.
2. Read the executor's first frame, a ``hello``: its ``executor_id``,
   ``sdk``, ``version``, the ``tasks`` it can run, how many jobs it runs at
   once (``slots``), ``protocol_version`` (1) and, when it has one, an
   attach ``token``.
3. Within 10 seconds either answer with one ``hello_ack`` frame
   (``scheduler_id``, ``protocol_version`` 1 and ``capabilities``; list
   "side_channel" to receive progress and task-log frames), or refuse the
   attach by closing the connection without writing a single byte.
4. Then send ``job``, ``cancel`` and ``shutdown`` frames, and keep reading:
   ``heartbeat`` (free slots), ``progress``, ``task_log``, and exactly one
   ``success``, ``failure`` or ``cancelled`` for each job the executor
   took. A job it declines comes back as a failure with ``should_retry``
   true, for instance "the executor pool is saturated" when more jobs wait
   than it has room for; such a job is the endpoint's to send again. Read
   often enough that no write of the executor waits long: it gives up a
   write after 30 seconds and with it the session.

Every frame is one compact JSON object on one line (at most 65536 bytes
with its line feed), followed by exactly as many payload bytes as its
length member says: ``payload_len`` of a job (the job's stored payload, its
task's pickled call), ``result_len`` of a success (the serialized return
value; null means the task returned nothing) and ``extra_len`` of a task
log. No payload is larger than 64 MiB.
"""

import collections
import json
import os
import socket
import tempfile
import threading
import time
import uuid

from drovek.payload import call_payload

PROTOCOL_VERSION = 1
MAX_HEADER_BYTES = 65536
MAX_PAYLOAD_BYTES = 64 * 1024 * 1024
# Which member of each executor frame announces its payload.
PAYLOAD_LENGTH_MEMBER = {"success": "result_len", "task_log": "extra_len"}
OUTCOME_TYPES = ("success", "failure", "cancelled")
# The answers to the hello that the tests can ask for besides a proper
# one: none at all, a refusal, a job before the hello_ack, a hello_ack of
# another protocol version.
HANDSHAKES = ("ack", "silent", "close", "job_first", "version_2")

Frame = collections.namedtuple("Frame", "type header payload")


class FrameError(Exception):
    """The executor's stream cannot be read as frames any more."""


def read_frame(stream):
    """The next Frame from a binary file object, or None at the end of the stream."""
    line = stream.readline(MAX_HEADER_BYTES)
    if not line:
        return None
    if not line.endswith(b"\n"):
        raise FrameError("header too long" if len(line) >= MAX_HEADER_BYTES else "peer closed mid-header")
    header = json.loads(line)
    length = header.get(PAYLOAD_LENGTH_MEMBER.get(header["type"])) or 0
    if length > MAX_PAYLOAD_BYTES:
        raise FrameError(f"payload of {length} bytes announced")
    payload = stream.read(length) if length else b""
    if len(payload) != length:
        raise FrameError("peer closed mid-payload")
    return Frame(header["type"], header, payload)


def encode_frame(header, payload=b""):
    """The bytes of one frame: the header compact on one line, then the payload."""
    return json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload


class SchedulerEndpoint:
    """Listens for one executor, shakes hands with it and records what it sends.

    ``transport`` is "unix" or "tcp" (127.0.0.1 on a port the system picks);
    ``address`` is then what to give the Executor. ``token``, when set, is
    required in the hello, and an attach without it is refused.
    ``handshake`` is one of HANDSHAKES. Every frame the executor sends after
    the handshake lands in ``frames()`` in arrival order; the ``wait_*``
    methods block until something has arrived, or raise TimeoutError.
    """

    def __init__(self, transport="unix", *, token=None, capabilities=("side_channel",), handshake="ack",
                 scheduler_id="test-scheduler"):
        if handshake not in HANDSHAKES:
            raise ValueError(f"handshake must be one of {HANDSHAKES}")
        self.token = token
        self.capabilities = list(capabilities)
        self.handshake = handshake
        self.scheduler_id = scheduler_id
        self.hello = None
        self._frames = []
        self._closed = False
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._connection = None
        self._directory = None
        if transport == "unix":
            self._directory = tempfile.mkdtemp(prefix="drovek-endpoint-")
            self.path = os.path.join(self._directory, "scheduler.sock")
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(self.path)
            self.address = f"unix:{self.path}"
        elif transport == "tcp":
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.bind(("127.0.0.1", 0))
            self.port = self._listener.getsockname()[1]
            self.address = f"127.0.0.1:{self.port}"
        else:
            raise ValueError("transport must be 'unix' or 'tcp'")
        self._listener.listen(1)
        self._thread = threading.Thread(target=self._serve, name="scheduler-endpoint", daemon=True)
        self._thread.start()

    # -- the connection ------------------------------------------------------------

    def _serve(self):
        try:
            self._connection, _ = self._listener.accept()
        except OSError:  # the listener was closed before anyone attached
            self._finish()
            return
        stream = self._connection.makefile("rb")
        try:
            frame = read_frame(stream)
            with self._changed:
                self.hello = frame.header if frame is not None and frame.type == "hello" else None
                self._changed.notify_all()
            if self._answer_hello():
                while (frame := read_frame(stream)) is not None:
                    with self._changed:
                        self._frames.append(frame)
                        self._changed.notify_all()
            else:
                # Whatever else the executor says is ignored until it closes.
                while stream.read(65536):
                    pass
        except (OSError, ValueError, KeyError, TypeError, FrameError):
            # The stream is broken; so is the session.
            pass
        finally:
            stream.close()
            self._finish()

    def _answer_hello(self):
        """Sends the answer the handshake mode calls for; True when the
        session goes on."""
        accepted = self.hello is not None and (self.token is None or self.hello.get("token") == self.token)
        if not accepted or self.handshake == "close":
            # A refusal is a close before the first byte. The hello was
            # read whole, so the close is an orderly end of the stream and
            # not a reset that would read as a broken connection.
            self._connection.shutdown(socket.SHUT_RDWR)
            return False
        if self.handshake == "silent":
            return False
        if self.handshake == "job_first":
            self.send_job(self.hello["tasks"][0])
            return False
        version = 2 if self.handshake == "version_2" else PROTOCOL_VERSION
        self.send({"type": "hello_ack", "scheduler_id": self.scheduler_id, "protocol_version": version,
                   "capabilities": self.capabilities})
        return self.handshake == "ack"

    def _finish(self):
        with self._changed:
            self._closed = True
            if self._connection is not None:
                self._connection.close()
            self._changed.notify_all()

    def close(self):
        """Closes the connection and the listener, and removes the socket file."""
        if self._connection is not None:
            try:
                self._connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            # Wakes an accept still waiting for an executor.
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(10)
        if self._directory is not None:
            os.unlink(self.path)
            os.rmdir(self._directory)

    # -- sending -------------------------------------------------------------------

    def send(self, header, payload=b""):
        """Sends one frame."""
        self.send_raw(encode_frame(header, payload))

    def send_raw(self, data):
        """Sends bytes as they are, whole frames or not."""
        with self._send_lock:
            self._connection.sendall(data)

    def send_job(self, task_name, args=(), kwargs=None, **fields):
        """Sends a job calling ``task_name(*args, **kwargs)``; returns its id.
        ``fields`` are those of ``job_frame``."""
        job_id, frame = self.job_frame(task_name, args, kwargs, **fields)
        self.send_raw(frame)
        return job_id

    @staticmethod
    def job_frame(task_name, args=(), kwargs=None, *, job_id=None, retry_count=0, max_retries=3, timeout_ms=0,
                  disabled_middleware=()):
        """A job's id and the bytes of its frame, for ``send_raw``.

        The payload is what drovek stores for ``task.delay(*args,
        **kwargs)``. ``timeout_ms`` below 1 sets no deadline."""
        job_id = job_id or str(uuid.uuid4())
        payload = call_payload(args, kwargs)
        return job_id, encode_frame({
            "type": "job",
            "id": job_id,
            "task_name": task_name,
            "payload_len": len(payload),
            "retry_count": retry_count,
            "max_retries": max_retries,
            "queue": "default",
            "timeout_ms": timeout_ms,
            "namespace": None,
            "disabled_middleware": list(disabled_middleware),
            "metadata": None,
        }, payload)

    def send_cancel(self, job_id):
        """Asks the executor to stop a job; it answers it as cancelled if it stops it in time."""
        self.send({"type": "cancel", "job_id": job_id})

    def send_shutdown(self):
        """Asks the executor to stop taking jobs and finish those it holds."""
        self.send({"type": "shutdown"})

    # -- what arrived ----------------------------------------------------------------

    def frames(self, kind=None):
        """The frames received so far, of one type or all."""
        with self._changed:
            return [frame for frame in self._frames if kind is None or frame.type == kind]

    def outcome(self, job_id):
        """The latest success, failure or cancelled frame of a job, or None."""
        with self._changed:
            return self._outcome(job_id)

    def _outcome(self, job_id):
        for frame in reversed(self._frames):
            if frame.type in OUTCOME_TYPES and frame.header["job_id"] == job_id:
                return frame
        return None

    def wait_until(self, predicate, what, timeout):
        """Blocks until ``predicate()`` is true and returns its value. It is
        asked again after each frame, with the endpoint locked (the lock is
        reentrant: it may call the methods above)."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not (value := predicate()):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout} s")
                self._changed.wait(left)
            return value

    def wait_hello(self, timeout):
        """The executor's hello, or None when the connection ended without one."""
        return self.wait_until(lambda: self.hello or self._closed, "hello", timeout) and self.hello

    def wait_outcomes(self, job_ids, timeout):
        """The outcome frame of each job, by id, once all have arrived."""
        job_ids = list(job_ids)

        def all_in():
            found = {job_id: self._outcome(job_id) for job_id in job_ids}
            return None not in found.values() and found

        return self.wait_until(all_in, f"outcome of each of {job_ids}", timeout)

    def wait_frame(self, kind, timeout, after=0):
        """The first frame of a type among those past the first ``after``."""
        return self.wait_until(lambda: next((f for f in self._frames[after:] if f.type == kind), None),
                               f"{kind} frame", timeout)

    def wait_frames_past(self, count, timeout):
        """The frames past the first ``count``, once there is at least one;
        none once the connection has ended without more."""
        self.wait_until(lambda: len(self._frames) > count or self._closed, f"frame past the first {count}", timeout)
        with self._changed:
            return self._frames[count:]

    def wait_closed(self, timeout):
        """Blocks until the connection has ended (or the endpoint was closed before one came)."""
        self.wait_until(lambda: self._closed, "end of the connection", timeout)
