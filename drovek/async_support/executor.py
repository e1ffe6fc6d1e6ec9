"""The event loop on which the worker runs coroutine tasks.

The native pool hands each coroutine job to ``submit_job`` together with its
time-out and a permit. The job runs on this executor's loop thread; its one
outcome goes back through the worker's ``PyResultSender``, whose reports
never block (a False answer means the channel is full and the report is
tried again), and the permit is released whatever happens to the coroutine.
A coroutine still running at its deadline is cancelled and its job fails as
timed out, unless it catches the cancellation and returns a value.

A plain function's call may return a coroutine too (a decorator over an
``async def``), which only its call can tell: the worker thread that called
it awaits it here (``await_returned``), as a coroutine job is awaited.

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
from drovek.our_threads import OurThread
from drovek.task_errors import encode_from_parts, encode_unstored_result, from_task_frame

_REPORT_RETRY_SECONDS = 0.005
_STOP_JOIN_SECONDS = 5.0

# How `await_returned` ends, besides an exception: with the awaited value,
# at the job's deadline, or as the worker leaves (the job reports nothing);
# the native pool (task_executor.cpp) reads them as these numbers.
AWAITED, TIMED_OUT, LEFT = 0, 1, 2

# The native pool's own loggers: a time-out, and a job received or done,
# read the same on either route.
_pool_log = logging.getLogger("drovek.worker.pool")
_task_log = logging.getLogger("drovek.worker.task")

# Bound by the loop's first start (see `_ensure_loop`); the coroutines that
# use it run only on that loop.
asyncio = None

# Held around each import this module makes on a worker's thread, and by
# every fork from its `before` hook until the fork is done, so that a fork
# never lands inside one of those imports. There it would copy the module
# half made, under an import lock held by a thread the child does not
# have, and the child's own first coroutine job, or anything of the
# child's that imports asyncio, would wait on that lock for ever. A fork
# waits for the import under way at most, nothing that waits on the
# network. Re-entrant, so that a fork made inside the import itself (by an
# import hook, or a finalizer run there) does not wait on its own thread;
# in the child the forking thread is the holder, and lets go of the fork's
# hold as the parent does.
_imports_lock = threading.RLock()
os.register_at_fork(before=_imports_lock.acquire, after_in_parent=_imports_lock.release,
                    after_in_child=_imports_lock.release)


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
    """A coroutine job's time-out: `seconds_left` (None for none) from when
    the loop starts the job's coroutine.

    At the deadline the job's asyncio task is cancelled, but only while the
    task function is awaited: a cancellation after it returned would cut
    short the report of its outcome. ``passed`` tells that cancellation from
    the one with which ``stop`` leaves jobs to recovery.
    """

    def __init__(self, job_id, task_name, timeout_ms, seconds_left):
        self._job_id = job_id
        self._task_name = task_name
        self._timeout_ms = timeout_ms
        self._at = None if seconds_left is None else asyncio.get_running_loop().time() + seconds_left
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
        # What worker threads wait for in `await_returned`, each with its
        # awaitable until the loop has taken it (None from then on).
        self._awaiting = {}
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
        with _imports_lock:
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
        self._thread = OurThread(target=serve, name="drovek-async-executor", daemon=True, application_code=True)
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
        # A worker thread still waiting would wait for good: the loop that
        # would answer it has stopped.
        with self._jobs_lock:
            awaiting = list(self._awaiting.items())
        for outcome, awaitable in awaiting:
            _answer(outcome, (LEFT, None), awaitable)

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
        # A time-out of 0 or less means none, as for synchronous tasks.
        deadline = _Deadline(job_id, task_name, timeout_ms, timeout_ms / 1000 if timeout_ms > 0 else None)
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

    def await_returned(self, awaitable, function, job_id, task_name, timeout_ms, seconds_left):
        """Awaits on this loop what the task function `function`, called on
        a worker thread, returned, while that thread waits here: as a
        coroutine job is awaited, with what is left of the job's time-out
        (`seconds_left`, None for none), stopped as the worker leaves, in a
        process it forks driven by `task_forks.awaited`. The thread keeps
        its job, its permit and its result's path throughout. Answers
        (AWAITED, value), (TIMED_OUT, None) or (LEFT, None), and raises
        what the awaitable raised."""
        outcome = _concurrent_futures().Future()
        with self._jobs_lock:
            leaving = self._leaving
            if not leaving:
                self._awaiting[outcome] = awaitable
        if leaving:
            _close(awaitable)
            return LEFT, None
        try:
            self._ensure_loop()
            self._loop.call_soon_threadsafe(self._spawn_awaiting, outcome, function, job_id, task_name, timeout_ms,
                                            seconds_left)
            return outcome.result()
        # The loop was closed: its worker is gone.
        except RuntimeError:
            if outcome.done():
                raise
            _answer(outcome, (LEFT, None), awaitable)
            return LEFT, None
        finally:
            with self._jobs_lock:
                del self._awaiting[outcome]

    def _spawn_awaiting(self, outcome, function, job_id, task_name, timeout_ms, seconds_left):
        with self._jobs_lock:
            awaitable = self._awaiting[outcome]
            self._awaiting[outcome] = None
        # A stop that gave up on the loop may have answered already.
        if self._leaving or outcome.done():
            _answer(outcome, (LEFT, None), awaitable)
            return
        # Created in the worker thread's context, which holds the job's.
        task = self._loop.create_task(
            self._await_returned(awaitable, function, job_id, task_name, timeout_ms, seconds_left, outcome))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _await_returned(self, awaitable, function, job_id, task_name, timeout_ms, seconds_left, outcome):
        deadline = _Deadline(job_id, task_name, timeout_ms, seconds_left)
        try:
            with deadline.watching():
                answer = AWAITED, await task_forks.awaited(awaitable, function)
        except _TimedOut:
            answer = TIMED_OUT, None
        # Cancelled as the worker stops, or stopped as it leaves, whatever
        # the awaitable made of that: no outcome of the job's, as for a
        # coroutine job.
        except (asyncio.CancelledError, GeneratorExit):
            answer = LEFT, None
        except BaseException as error:  # noqa: BLE001 - the job's failure, raised in the waiting thread
            if not self._leaving:
                _answer(outcome, error)
                return
            answer = LEFT, None
        _answer(outcome, answer)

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


def _answer(outcome, answer, awaitable=None):
    """Answers a worker thread's wait with `answer`, or raises it there if
    it is an exception, unless the wait has its answer already; an
    awaitable the loop never took is closed unawaited."""
    if awaitable is not None:
        _close(awaitable)
    with contextlib.suppress(_concurrent_futures().InvalidStateError):
        if isinstance(answer, BaseException):
            outcome.set_exception(answer)
        else:
            outcome.set_result(answer)


def _concurrent_futures():
    # Imported with the first returned coroutine, before the loop and
    # asyncio (which imports it too) are made.
    with _imports_lock:
        import concurrent.futures
    return concurrent.futures


def _close(awaitable):
    # A coroutine left unawaited would warn so as it is collected.
    close = getattr(awaitable, "close", None)
    if close is not None:
        close()
