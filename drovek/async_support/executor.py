"""The event loop on which the worker runs coroutine tasks.

The native pool hands each coroutine job to ``submit_job`` together with its
time-out and a permit. The job runs on this executor's loop thread; its one
outcome goes back through the worker's ``PyResultSender``, whose reports
never block (a False answer means the channel is full and the report is
tried again), and the permit is released whatever happens to the coroutine.
A coroutine still running at its deadline is cancelled and its job fails as
timed out, unless it catches the cancellation and returns a value.

The loop, and asyncio with it, starts with the first coroutine job: a worker
whose tasks are all plain functions pays for neither (asyncio alone is about
7 MiB of resident memory).
"""

import contextlib
import logging
import os
import threading
import time

import cloudpickle

from drovek import context, task_forks
from drovek.exceptions import TaskCancelledError
from drovek.task_errors import encode_from_parts, encode_unstored_result, from_task_frame

_REPORT_RETRY_SECONDS = 0.005
_STOP_JOIN_SECONDS = 5.0

# The native pool's own loggers: a time-out, and a job received or done,
# read the same on either route.
_pool_log = logging.getLogger("drovek.worker.pool")
_task_log = logging.getLogger("drovek.worker.task")

# Bound by the loop's first start (see `_ensure_loop`); the coroutines that
# use it run only on that loop.
asyncio = None


def find_task(registry, task_name):
    """The registered function, also for a name sent from a script run as __main__."""
    function = registry.get(task_name)
    if function is None and task_name.startswith("__main__.") and len(task_name) >= 9:
        suffix = task_name[len("__main__") :]
        for key, candidate in registry.items():
            if isinstance(key, str) and key.endswith(suffix):
                return candidate
    if function is None:
        raise KeyError(unknown_task_text(task_name))
    return function


def unknown_task_text(task_name):
    """Why a worker cannot run a task, and how to make the task known to it."""
    text = (f"task '{task_name}' not registered: a worker knows only the tasks declared in the modules that its "
            "MODULE:QUEUE imports")
    if task_name.startswith("__main__."):
        return (text + ", and this one was declared in a script run as __main__, whose function no module of the "
                "worker declares; declare the task in a module that both the script and the worker import")
    return text + "; declare the task in one of them, or have one of them import the module that declares it"


def retry_filters(queue):
    """The application's retry filters by task name; none without an application queue."""
    return getattr(queue, "_task_retry_filters", {}) if queue is not None else {}


def deserialize_payload(queue, task_name, payload):
    """A job's (args, kwargs), through the application's serializer when there is one.

    No payload is a call without arguments, as in the native pool.
    """
    if not payload:
        return (), {}
    if queue is None:
        return cloudpickle.loads(payload)
    return queue._deserialize_payload(task_name, payload)


def serialize_result(queue, task_name, value):
    """A task's return value as stored bytes, through the application's serializer when there is one."""
    if queue is None:
        return cloudpickle.dumps(value)
    return queue._serialize_result(task_name, value)


def should_retry(filters, task_name, exc_type):
    """Whether a failure is retried: ``dont_retry_on`` wins, then ``retry_on`` (if non-empty) decides."""
    entry = filters.get(task_name) if isinstance(filters, dict) else None
    if not isinstance(entry, dict):
        return True

    def matches(classes):
        for item in classes:
            try:
                if issubclass(exc_type, item):
                    return True
            except TypeError:
                continue
        return False

    never = entry.get("dont_retry_on")
    if isinstance(never, list) and matches(never):
        return False
    only = entry.get("retry_on")
    if not isinstance(only, list) or not only:
        return True
    return matches(only)


class _TimedOut(BaseException):
    """A coroutine job stopped at its deadline."""


class _Deadline:
    """A coroutine job's time-out, counted from when the loop starts the job.

    At the deadline the job's asyncio task is cancelled, but only while the
    task function is awaited: a cancellation after it returned would cut
    short the report of its outcome. ``passed`` tells that cancellation from
    the one with which ``stop`` leaves jobs to recovery.
    """

    def __init__(self, job_id, task_name, timeout_ms):
        self._job_id = job_id
        self._task_name = task_name
        self._timeout_ms = timeout_ms
        # A time-out of 0 or less means none, as for synchronous tasks.
        self._at = asyncio.get_running_loop().time() + timeout_ms / 1000 if timeout_ms > 0 else None
        self.passed = False

    @contextlib.contextmanager
    def watching(self):
        """The task function's await: cancelled at the deadline, and raising
        ``_TimedOut`` for whatever the function raised past it."""
        if self._at is None:
            yield
            return
        timer = asyncio.get_running_loop().call_at(self._at, self._expire, asyncio.current_task())
        try:
            yield
        except GeneratorExit:
            raise
        # A function that returns has succeeded, even one that caught the
        # cancellation; one that raises past its deadline was stopped by it,
        # whatever it made of the cancellation on the way.
        except BaseException as error:
            if self.passed:
                raise _TimedOut() from error
            raise
        finally:
            timer.cancel()

    def _expire(self, task):
        self.passed = True
        _pool_log.warning("[drovek] Task %s[%s] exceeded its %sms timeout; cancelling it: a coroutine stops at its "
                          "next await, so a blocking call in it runs to its end first", self._task_name, self._job_id,
                          self._timeout_ms)
        task.cancel()


class AsyncTaskExecutor:
    # The worker bounds how many coroutines run at once with its permits;
    # `concurrency` is that bound, taken for the record only.
    def __init__(self, result_sender, task_registry, queue_ref, concurrency):
        self._sender = result_sender
        self._registry = task_registry
        self._queue = queue_ref
        self.concurrency = concurrency
        self._loop = None
        self._thread = None
        self._tasks = set()
        self._loop_lock = threading.Lock()
        # The jobs submitted whose coroutine has not ended yet, by id (a
        # count each), and whether the worker is leaving: from then on no
        # job is taken, and the running ones are cancelled. Submissions come
        # from the pool's thread, ends from the loop's.
        self._jobs_lock = threading.Lock()
        self._running_jobs = {}
        self._leaving = False
        self._pid = os.getpid()

    def start(self):
        """Readies the executor; its loop thread starts with the first coroutine job."""

    def _ensure_loop(self):
        with self._loop_lock:
            if self._loop is not None:
                return
            self._start_loop()

    def _start_loop(self):
        global asyncio
        import asyncio

        from drovek.async_support import forked_loop

        ready = threading.Event()

        def serve():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            ready.set()
            try:
                with forked_loop.running_jobs(self._loop):
                    self._loop.run_forever()
            finally:
                self._loop.close()

        # A daemon: an interrupted worker must not keep the process alive.
        self._thread = threading.Thread(target=serve, name="drovek-async-executor", daemon=True)
        self._thread.start()
        ready.wait()

    def stop(self):
        """Cancels the coroutines still running (their jobs are left to recovery) and ends the loop."""
        if self._loop is None or self._thread is None:
            return

        def cancel_and_stop():
            self._cancel_running()
            self._loop.call_soon(self._loop.stop)

        self._loop.call_soon_threadsafe(cancel_and_stop)
        self._thread.join(_STOP_JOIN_SECONDS)

    def _cancel_running(self):
        for task in list(self._tasks):
            task.cancel()

    def abandon(self):
        """The worker leaves without waiting for its jobs: no job is taken from
        now on, and the coroutines running are cancelled, each stopping at
        its next await. A job is still running until its coroutine has ended
        (see `running_job_ids`)."""
        with self._jobs_lock:
            self._leaving = True
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._cancel_running)

    def running_job_ids(self):
        """The jobs submitted whose coroutine may still run: one that blocks
        the loop holds up the end of every other."""
        with self._jobs_lock:
            return list(self._running_jobs)

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue_name, timeout_ms, claim, permit):
        """`claim` is the job's execution claim, handed back with its outcome.
        False, taking nothing, once the worker is leaving."""
        with self._jobs_lock:
            if self._leaving:
                return False
            self._running_jobs[job_id] = self._running_jobs.get(job_id, 0) + 1
        self._ensure_loop()
        run = self._run(job_id, task_name, payload, retry_count, max_retries, queue_name, timeout_ms, claim, permit)
        self._loop.call_soon_threadsafe(self._spawn, job_id, run)
        return True

    def _spawn(self, job_id, run):
        if self._leaving:
            # Never started: the job goes back with the worker's others.
            run.close()
            self._ended(job_id)
            return
        task = self._loop.create_task(run)
        self._tasks.add(task)
        # On the task's end rather than in the coroutine: a task cancelled
        # before its first step runs none of its body.
        task.add_done_callback(lambda done: self._ended(job_id, done))

    def _ended(self, job_id, task=None):
        if task is not None:
            self._tasks.discard(task)
        with self._jobs_lock:
            left = self._running_jobs.pop(job_id) - 1
            if left:
                self._running_jobs[job_id] = left

    async def _run(self, job_id, task_name, payload, retry_count, max_retries, queue_name, timeout_ms, claim, permit):
        started = time.monotonic_ns()
        _task_log.info("[drovek] Task %s[%s] received", task_name, job_id)
        deadline = _Deadline(job_id, task_name, timeout_ms)
        function = None
        try:
            try:
                function = find_task(self._registry, task_name)
                result = await self._call(function, job_id, task_name, payload, retry_count, queue_name, deadline)
                elapsed = time.monotonic_ns() - started
            except _TimedOut:
                await self._report(
                    self._sender.try_report_failure, claim, job_id, task_name, f"job timed out after {timeout_ms}ms",
                    retry_count, max_retries, time.monotonic_ns() - started, True, True
                )
                return
            except TaskCancelledError:
                await self._report(self._sender.try_report_cancelled, claim, job_id, task_name,
                                   time.monotonic_ns() - started)
                return
            except (asyncio.CancelledError, GeneratorExit):
                raise
            # SystemExit and KeyboardInterrupt too: escaping the task, they
            # would end the event loop and every coroutine job after this one.
            except BaseException as error:  # noqa: BLE001 - every failure is the job's outcome
                if self._leaving:
                    # Stopped as its worker leaves, whatever it made of the
                    # cancellation: not an outcome of the job's, which goes
                    # back to the queue once this has ended.
                    _pool_log.info("[drovek] Task %s[%s] stopped: its worker is leaving", task_name, job_id)
                    return
                elapsed = time.monotonic_ns() - started
                text = encode_from_parts(type(error), error, from_task_frame(function, error.__traceback__))
                retry = should_retry(self._filters(), task_name, type(error))
                await self._report(
                    self._sender.try_report_failure, claim, job_id, task_name, text, retry_count, max_retries, elapsed,
                    retry, False
                )
                return
            try:
                data = None if result is None else self._serialize(task_name, result)
            # The body ran: a value it returned that cannot be stored ends
            # the job, as running it again would only return another.
            except BaseException as error:  # noqa: BLE001 - whatever the serializer raises
                await self._report(
                    self._sender.try_report_failure, claim, job_id, task_name, encode_unstored_result(result, error),
                    retry_count, max_retries, elapsed, False, False
                )
                return
            _task_log.info("[drovek] Task %s[%s] succeeded in %.3fs", task_name, job_id, elapsed / 1e9)
            await self._report(self._sender.try_report_success, claim, job_id, task_name, data, elapsed)
        finally:
            permit.release()

    async def _call(self, function, job_id, task_name, payload, retry_count, queue_name, deadline):
        context._set_context(job_id, task_name, retry_count, queue_name)
        try:
            args, kwargs = self._deserialize(task_name, payload)
            with deadline.watching():
                return await task_forks.awaited(function(*args, **(kwargs or {})), function)
        finally:
            context._clear_context()

    async def _report(self, report, claim, *arguments):
        # A process forked outside the task's own await (by a serializer,
        # say) reports nothing either.
        if os.getpid() != self._pid:
            task_forks.leave()
        while not report(*arguments, claim=claim):
            await asyncio.sleep(_REPORT_RETRY_SECONDS)

    def _filters(self):
        return retry_filters(self._queue)

    def _deserialize(self, task_name, payload):
        return deserialize_payload(self._queue, task_name, payload)

    def _serialize(self, task_name, value):
        return serialize_result(self._queue, task_name, value)
