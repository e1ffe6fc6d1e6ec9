"""The program of a prefork child: ``python -m drovek.prefork APP``.

The worker's prefork pool starts one such interpreter per child. It imports
the application ``APP`` ("module:attribute" naming the application's
``drovek.Queue``, or a bare module holding one), says hello on its standard
output, and then runs the jobs the pool writes on its standard input, one at
a time, answering each with exactly one success, failure or cancelled frame.
A child that cannot import the application writes, in place of its hello, a
failure frame for no job whose error is the exception's, and exits. While a
job runs, its task's ``queue.update_progress`` and ``queue.write_task_log``
calls for that job become progress and task-log frames, which the pool
passes on. The child never outlives the process that started it: when that
process dies, the kernel kills the child, its job with it. SIGTERM ends the
child once the job it runs has been answered, at once when it runs none; a
heartbeat without a free slot says so first, and the pool gives back to the
queue a job it sent meanwhile.

Each frame is a compact JSON header line followed by the payload bytes its
length member announces. The frames travel on private copies of the
original standard input and output: the task's ``print`` goes to standard
error and ``input`` reads nothing, so no task can corrupt the stream.
"""

import ctypes
import importlib
import inspect
import json
import logging
import os
import queue as queue_module
import signal
import sys
import threading
import time

from drovek import log_config, prefork_reports, task_forks
from drovek.our_threads import OurThread
from drovek.task_errors import encode_from_parts, encode_unstored_result, from_task_frame

# What the child says about the pool's stream itself; a task's own output
# goes to standard error as it is written.
_log = logging.getLogger("drovek.prefork")

PROTOCOL_VERSION = 1
SDK_VERSION = "1.0.0"
MAX_HEADER_BYTES = 65536
MAX_PAYLOAD_BYTES = 64 * 1024 * 1024
# Linux's <sys/prctl.h>.
_PR_SET_PDEATHSIG = 1
_PARENT_PID_VARIABLE = "DROVEK_PREFORK_PARENT_PID"


class ProtocolError(Exception):
    """The pool's stream cannot be read as frames any more."""


# -- frames ----------------------------------------------------------------------


def read_frame(stream):
    """The next (header dict, payload bytes), or None at the end of the stream."""
    line = stream.readline(MAX_HEADER_BYTES)
    if not line:
        return None
    if not line.endswith(b"\n"):
        if len(line) >= MAX_HEADER_BYTES:
            raise ProtocolError(f"frame header exceeds {MAX_HEADER_BYTES} bytes")
        raise ProtocolError("peer closed mid-header")
    try:
        header = json.loads(line)
    except ValueError as error:
        raise ProtocolError(f"malformed frame header: {error}") from None
    if not isinstance(header, dict) or not isinstance(header.get("type"), str):
        raise ProtocolError("malformed frame header: not an object with a type")
    length = header.get("payload_len") if header["type"] == "job" else None
    length = 0 if length is None else length
    if not isinstance(length, int) or length < 0:
        raise ProtocolError("malformed frame header: bad payload_len")
    if length > MAX_PAYLOAD_BYTES:
        raise ProtocolError(f"frame payload of {length} bytes exceeds the {MAX_PAYLOAD_BYTES} byte limit")
    payload = stream.read(length) if length else b""
    if len(payload) != length:
        raise ProtocolError("failed to fill whole buffer")
    return header, payload


class FrameWriter:
    """Writes whole frames; the lock keeps two threads' frames apart."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def write(self, header, payload=b""):
        # A text the task produced may hold lone surrogates; they become "?"
        # rather than bytes the pool would refuse as invalid UTF-8.
        line = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8", "replace")
        with self._lock:
            self._stream.write(line + b"\n" + payload)
            self._stream.flush()


# -- the application -----------------------------------------------------------


def load_queue(app_path):
    """The application's drovek.Queue, or None when no application is given."""
    if not app_path:
        return None
    from drovek.queue import Queue

    module_name, _, attribute = app_path.partition(":")
    module = importlib.import_module(module_name)
    if attribute:
        found = module
        for part in attribute.split("."):
            found = getattr(found, part)
        return found
    queues = [value for value in vars(module).values() if isinstance(value, Queue)]
    if len(queues) != 1:
        raise SystemExit(
            f"drovek.prefork: {module_name} holds {len(queues)} drovek.Queue objects; name one as module:attribute"
        )
    return queues[0]


def task_registry(queue):
    tasks = getattr(queue, "_tasks", None)
    return dict(tasks) if isinstance(tasks, dict) else {}


# -- running jobs ----------------------------------------------------------------


class JobCancelled(BaseException):
    """Raised inside a running task when the pool cancels its job."""


class Child:
    def __init__(self, queue, writer):
        from drovek import context

        self._queue = queue
        self._context = context
        self._registry = task_registry(queue)
        self._writer = writer
        self._jobs = queue_module.SimpleQueue()
        self._main_thread = threading.main_thread().ident
        self._pid = os.getpid()
        # Guards the running job's id and the cancellations seen so far.
        self._lock = threading.Lock()
        self._running = None
        self._cancelled = set()
        # True only while a task runs: the one stretch a cancellation may
        # interrupt.
        self._interruptible = False
        # Raised by SIGTERM: no job starts any more.
        self._leaving = False
        context._queue_ref = queue
        context._job_reports = self

    def hello(self):
        self._writer.write({
            "type": "hello",
            "executor_id": f"prefork-{os.getpid()}",
            "sdk": "python",
            "version": SDK_VERSION,
            "tasks": sorted(self._registry),
            "slots": 1,
            "protocol_version": PROTOCOL_VERSION,
        })

    # The reader thread: jobs are queued for the main thread, cancellations
    # act at once, the end of the stream or a shutdown ends the job loop
    # after the job in hand.
    def read(self, stream):
        try:
            while True:
                frame = read_frame(stream)
                if frame is None:
                    break
                header, payload = frame
                kind = header["type"]
                if kind == "job":
                    self._jobs.put((header, payload))
                elif kind == "cancel":
                    self._cancel(header.get("job_id"))
                elif kind == "shutdown":
                    break
        except ProtocolError as error:
            _log.error("[drovek] prefork child: the pool's frames cannot be read: %s", error)
        finally:
            self._jobs.put(None)

    def _cancel(self, job_id):
        with self._lock:
            self._cancelled.add(job_id)
            running = self._running == job_id
        if running:
            # The handler raises in the main thread, also out of a sleep or
            # a blocking call that the signal interrupts.
            signal.pthread_kill(self._main_thread, signal.SIGUSR1)

    def _on_cancel_signal(self, _signum, _frame):
        # Raises once per job at most, and only while its task runs.
        if self._interruptible and self._running in self._cancelled:
            self._interruptible = False
            raise JobCancelled()

    # A task's progress and task-log calls for the job in hand: frames to
    # the pool, not writes to this child's store, which need not be the one
    # the job came from. Other jobs' calls are the store's.
    def update_progress(self, job_id, progress):
        return self._report(job_id, lambda: prefork_reports.progress_frame(job_id, progress))

    def write_task_log(self, job_id, task_name, level, message, extra):
        return self._report(job_id,
                            lambda: prefork_reports.task_log_frame(job_id, task_name, level, message, extra))

    def _report(self, job_id, frame):
        # A process the task forked shares the pipe but not the writer's
        # lock: its frames could cut into this one's.
        if os.getpid() != self._pid:
            return False
        on_main = threading.get_ident() == self._main_thread
        # Under the lock that ends the job, so that a report of a task's
        # thread reaches the pool before the job's outcome or not at all.
        with self._lock:
            if self._running is None or job_id != self._running:
                return False
            header, payload = frame()
            # A cancellation must not cut a frame short; it acts once the
            # frame is out.
            interruptible = on_main and self._interruptible
            if interruptible:
                self._interruptible = False
            try:
                self._writer.write(header, payload)
            finally:
                if interruptible:
                    self._interruptible = True
            cancelled = interruptible and job_id in self._cancelled
        if cancelled:
            self._interruptible = False
            raise JobCancelled()
        return True

    # A stop signal, to this child alone or to the worker's whole process
    # group (systemd's default stop, supervisord's stopasgroup): the job in
    # hand runs to its end and is answered as any other, then the child
    # ends; an idle one ends at once. The pool starts another unless it is
    # stopping too.
    def _on_stop_signal(self, _signum, _frame):
        self._leaving = True
        # Wakes the job loop if it waits; a put is safe in a handler that
        # interrupts a get.
        self._jobs.put(None)

    def take_signals(self):
        """Handles the pool's cancellation and stop signals from now on:
        before the frames are read, since either may come with the first
        job, and by its default action would end the child with it."""
        signal.signal(signal.SIGUSR1, self._on_cancel_signal)
        signal.signal(signal.SIGTERM, self._on_stop_signal)

    def serve(self):
        while (item := self._jobs.get()) is not None and not self._leaving:
            self._writer.write(*self._outcome(*item))
        if self._leaving:
            # No free slot: a job the pool sent meanwhile is never started
            # here, and the pool gives it back to the queue unspent.
            self._writer.write({"type": "heartbeat", "free_slots": 0})

    # The answer to one job: its header and payload. Never raises.
    def _outcome(self, job, payload):
        job_id, task_name = job["id"], job["task_name"]
        started = time.monotonic_ns()
        with self._lock:
            if job_id in self._cancelled:
                self._cancelled.discard(job_id)
                return _cancelled(job_id, task_name, 0), b""
            self._running = job_id
        try:
            return self._attempt(job, payload, started)
        except JobCancelled:
            return _cancelled(job_id, task_name, time.monotonic_ns() - started), b""
        finally:
            self._interruptible = False
            with self._lock:
                self._running = None
                self._cancelled.discard(job_id)

    def _attempt(self, job, payload, started):
        from drovek.async_support.executor import find_task
        from drovek.exceptions import TaskCancelledError

        job_id, task_name = job["id"], job["task_name"]
        function = None
        try:
            self._interruptible = True
            function = find_task(self._registry, task_name)
            elapsed, value = self._call(function, job, payload)
            self._interruptible = False
        except (JobCancelled, TaskCancelledError):
            self._interruptible = False
            return _cancelled(job_id, task_name, time.monotonic_ns() - started), b""
        except BaseException as error:  # noqa: BLE001 - every failure is the job's outcome
            self._interruptible = False
            text = encode_from_parts(type(error), error, from_task_frame(function, error.__traceback__))
            return _failure(job, text, time.monotonic_ns() - started, self._should_retry(task_name, type(error))), b""
        try:
            data = None if value is None else bytes(self._serialize(task_name, value))
        # The body ran: a value it returned that cannot be stored ends the
        # job, as running it again would only return another.
        except BaseException as error:  # noqa: BLE001 - whatever the serializer raises
            return _failure(job, encode_unstored_result(value, error), time.monotonic_ns() - started, False), b""
        header = {
            "type": "success",
            "job_id": job_id,
            "result_len": None if data is None else len(data),
            "task_name": task_name,
            "wall_time_ns": elapsed,
        }
        return header, b"" if data is None else data

    # The task's run, from its context to its return: the elapsed time and
    # the value it returned.
    def _call(self, function, job, payload):
        started = time.monotonic_ns()
        task_name = job["task_name"]
        self._context._set_context(job["id"], task_name, job["retry_count"], job["queue"])
        try:
            arguments = self._deserialize(task_name, payload)
            if not isinstance(arguments, tuple) or len(arguments) != 2:
                raise TypeError(f"expected payload to be a 2-tuple (args, kwargs), got {type(arguments).__name__}")
            args, kwargs = arguments
            try:
                value = function(*args, **(kwargs or {}))
                # A coroutine task runs to its end on a loop of its own.
                if inspect.isawaitable(value):
                    from drovek.async_support import forked_loop

                    value = forked_loop.run(_awaited(value, function), function)
            except BaseException as error:
                if os.getpid() != self._pid:
                    task_forks.leave(error, function)
                raise
            if os.getpid() != self._pid:
                task_forks.leave(None, function)
        finally:
            self._context._clear_context()
        return time.monotonic_ns() - started, value

    # The native pool's own conversions and retry rule, so that a job reads
    # and ends alike whichever pool runs it.
    def _deserialize(self, task_name, payload):
        from drovek.async_support.executor import deserialize_payload

        return deserialize_payload(self._queue, task_name, payload)

    def _serialize(self, task_name, value):
        from drovek.async_support.executor import serialize_result

        return serialize_result(self._queue, task_name, value)

    def _should_retry(self, task_name, exc_type):
        from drovek.async_support.executor import retry_filters, should_retry

        return should_retry(retry_filters(self._queue), task_name, exc_type)


def _start_failure(error):
    """The frame of a child that could not start: how the pool learns why,
    and a worker none of whose children starts fails with this error. It
    carries the whole traceback, which the pool logs at debug level, so that
    the worker's log says why in one line unless asked for more."""
    return {
        "type": "failure",
        "job_id": "",
        "error": encode_from_parts(type(error), error, error.__traceback__),
        "retry_count": 0,
        "max_retries": 0,
        "task_name": "",
        "wall_time_ns": 0,
        "should_retry": False,
        "timed_out": False,
    }


def _failure(job, error, elapsed, retry):
    return {
        "type": "failure",
        "job_id": job["id"],
        "error": error,
        "retry_count": job["retry_count"],
        "max_retries": job["max_retries"],
        "task_name": job["task_name"],
        "wall_time_ns": elapsed,
        "should_retry": retry,
        "timed_out": False,
    }


def _cancelled(job_id, task_name, elapsed):
    return {"type": "cancelled", "job_id": job_id, "task_name": task_name, "wall_time_ns": elapsed}


async def _awaited(value, task):
    return await task_forks.awaited(value, task)


# -- the program ------------------------------------------------------------------


def _private_streams():
    """Private copies of the pool's two pipes; fd 0 then reads nothing and
    fd 1 (and sys.stdout) writes to standard error."""
    frames_in = os.fdopen(os.dup(0), "rb")
    frames_out = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    sys.stdin = open(os.devnull, encoding="utf-8")  # noqa: SIM115 - lives as long as the process
    sys.stdout = sys.stderr
    return frames_in, frames_out


def _end_with_parent():
    """Has the kernel kill this child the moment the process that started it
    ends, however it ends: a job left running here after a worker died
    would run on while a new worker runs the same job again. The pool names
    that process, in case it was gone before the request was made."""
    parent = os.environ.pop(_PARENT_PID_VARIABLE, None)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if parent is not None and os.getppid() != int(parent):
        os._exit(1)


def _forks_leave_the_pool(frames_in, frames_out):
    """A process a task forks here is the task's: it must never read a job
    off the pool's stream, nor write a frame into it, nor keep the pipes
    open once this child has ended (the pool would wait for their end). So
    both point at the null device there, and the signals this child
    handles for the pool (a cancellation, a stop) take their default action
    unless the task has handled them itself. Every other signal is as the
    task had it: an ignored SIGINT stays ignored, as in any program's
    child, so that a Ctrl-C or a stop sent to the whole process group lets
    the task's helpers finish within the worker's drain."""

    def forked():
        null = os.open(os.devnull, os.O_RDWR)
        for stream in (frames_in, frames_out):
            os.dup2(null, stream.fileno())
        os.close(null)
        for signum in (signal.SIGUSR1, signal.SIGTERM):
            if isinstance(getattr(signal.getsignal(signum), "__self__", None), Child):
                signal.signal(signum, signal.SIG_DFL)

    os.register_at_fork(after_in_child=forked)


def main(argv):
    _end_with_parent()
    # Ctrl-C reaches the whole process group; the pool stops its children
    # with a shutdown frame, so that a running job ends with an answer, and
    # what a job started inherits the ignored signal.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    frames_in, frames_out = _private_streams()
    _forks_leave_the_pool(frames_in, frames_out)
    log_config.set_up_child()
    writer = FrameWriter(frames_out)
    try:
        # The application may print while it is imported.
        child = Child(load_queue(argv[1] if len(argv) > 1 else ""), writer)
    except BaseException as error:  # noqa: BLE001 - whatever stops the import is the child's answer
        writer.write(_start_failure(error))
        # Threads the half-imported application started must not keep it.
        os._exit(1)
    child.hello()
    acknowledged = read_frame(frames_in)
    if acknowledged is None or acknowledged[0]["type"] != "hello_ack":
        _log.error("[drovek] prefork child: the pool did not acknowledge the hello")
        raise SystemExit(1)
    if acknowledged[0].get("protocol_version") != PROTOCOL_VERSION:
        _log.error("[drovek] prefork child: the pool speaks protocol %s", acknowledged[0].get("protocol_version"))
        raise SystemExit(1)
    child.take_signals()
    OurThread(target=child.read, args=(frames_in,), name="drovek-prefork-frames", daemon=True).start()
    child.serve()
    sys.stderr.flush()
    # Threads a task left running must not keep the child alive past its
    # shutdown.
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv)
