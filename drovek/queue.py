"""The package's queue: task registration, enqueueing, schedules, publishing and the worker.

It wraps the native ``PyQueue``, whose public methods it carries as its
own (``register_periodic`` and ``publish`` take the task's arguments here and
pickle them, the native ones take the payload bytes), and is the object the
native worker calls back into for payloads, results, retry filters,
middleware and events.
"""

import contextlib
import inspect
import logging
import os
import threading
import time
import uuid

import cloudpickle

from drovek import _drovek, context, log_config
# A worker's start calls into the executor of coroutine tasks; made here,
# with the package, no thread of a running worker is ever half-way through
# making it. A fork at that moment would leave the child the module half
# made, under an import lock held by a thread the child does not have: the
# child's own worker would wait on that lock for good as it starts.
from drovek.async_support import executor as _executor  # noqa: F401
from drovek.backend_choice import (StoreOpenError, choose_backend, describe_store, descriptor_shortage,
                                   sqlite_file_path)
from drovek.our_threads import OurThread
from drovek.payload import call_payload
from drovek.task import Task, default_task_name
from drovek.workflow import Workflow, read_plan
from drovek.workflow_tracker import WAKING_EVENTS, WorkflowTracker

logger = logging.getLogger("drovek")

_HEARTBEAT_SECONDS = 5.0

# PyTaskConfig settings a task may be declared with, beyond those that also
# serve as enqueue defaults.
_SCHEDULER_SETTINGS = (
    "retry_backoff",
    "rate_limit",
    "circuit_breaker_threshold",
    "circuit_breaker_window",
    "circuit_breaker_cooldown",
    "retry_delays",
    "max_retry_delay",
    "max_concurrent",
    "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate",
    "max_in_flight_per_task",
    "retry_budget",
    "on_excess",
)


def _function_path(function):
    """Where a function is found: its module and qualified name."""
    return f"{getattr(function, '__module__', None)}.{getattr(function, '__qualname__', None) or repr(function)}"


def _warn_of_another_function(earlier, task):
    """Warns when ``task`` takes the name of a task of another function: the
    last registered runs every job of the name. The same function again (its
    module reloaded, a new function object of the same module and qualified
    name) is no news."""
    if earlier is None or _function_path(earlier.function) == _function_path(task.function):
        return
    logger.warning("task '%s' of %s is registered again, for %s, which now runs every job of '%s'",
                   task.name, _function_path(earlier.function), _function_path(task.function), task.name)


def _uuid7():
    """A UUID version 7: 48 bits of Unix milliseconds, then random bits."""
    millis = time.time_ns() // 1_000_000
    random_bits = int.from_bytes(os.urandom(10), "big")
    value = (millis & ((1 << 48) - 1)) << 80
    value |= 0x7 << 76
    value |= ((random_bits >> 62) & 0xFFF) << 64
    value |= 0b10 << 62
    value |= random_bits & ((1 << 62) - 1)
    return str(uuid.UUID(int=value))


class Queue:
    """A queue of jobs in a store, with the tasks that run them.

    The public methods of the native ``PyQueue`` are its own as well, but
    ``register_periodic`` and ``publish`` take the task's arguments in place
    of payload bytes.

    It has no close method: the store closes as the last reference to the
    queue goes, its tasks' included. It is not pickled: each process opens
    its own queue.
    """

    def __init__(self, db_path=None, workers=0, middleware=None, *, backend=None, db_url=None, schema=None,
                 pool_size=None, auto_migrate=True, default_retry=3, default_timeout=300, default_priority=0,
                 result_ttl=None, scheduler_poll_interval_ms=50, scheduler_reap_interval=100,
                 scheduler_cleanup_interval=1200, scheduler_batch_size=1, namespace=None, push_dispatch=False,
                 dlq_auto_retry_delay=None, dlq_auto_retry_max=1, retention=None):
        """Opens the queue's store.

        The store:

        - ``db_path``: the SQLite file (default ``.drovek/drovek.db``), its
          directory made when missing. A URL there ("redis://...") is
          refused with ValueError: a server's URL goes in ``db_url``.
        - ``db_url``: a server's URL, whose scheme picks the backend without
          ``backend=``: postgresql:// or postgres:// for PostgreSQL, redis://,
          or redis+unix:// or unix:// for a Unix socket, for Redis (in any
          letter case; Redis over TLS, rediss://, is refused).
        - ``backend``: "sqlite", "postgres" (or "postgresql") or "redis";
          by default the one ``db_url`` names, else SQLite.
        - ``schema``: the PostgreSQL schema of the queue's tables (default
          "drovek"); ``pool_size``: at most this many PostgreSQL connections
          (default 10).
        - ``auto_migrate``: apply missing schema changes on open (otherwise
          ``migrate()`` does, and an unmigrated store still opens).

        The queue:

        - ``workers``: how many jobs a worker runs at once, threads or
          prefork children (0: the CPUs this process may use).
        - ``middleware``: objects whose hooks run around every task.
        - ``default_retry``, ``default_timeout`` (seconds) and
          ``default_priority``: what a job gets when neither its task nor
          its enqueue says.
        - ``namespace``: a worker claims only jobs of its queue's namespace.
        - ``scheduler_poll_interval_ms``, ``scheduler_batch_size`` (jobs
          claimed per poll), ``scheduler_reap_interval`` and
          ``scheduler_cleanup_interval`` (in scheduler ticks, 0 turning the
          step off), ``push_dispatch``: the worker's scheduler.
        - ``dlq_auto_retry_delay``: seconds after which a dead letter is
          retried on its own (None: never), at most ``dlq_auto_retry_max``
          times.
        - ``retention``: how many seconds the worker keeps each kind of
          history (``archived_jobs``, ``dead_letter``, ``task_logs``,
          ``task_metrics``, ``job_errors``), a kind not named for ever;
          ``result_ttl``, without ``retention``: one window, in seconds, for
          all of them. Without either, the default windows apply.

        A store that cannot be opened (a server that does not answer, a
        file or its folder that cannot be made) raises
        ``drovek.StoreOpenError``, a RuntimeError, in one line naming it,
        without its password; options that name no store it can open raise
        ValueError.
        """
        options = {"backend": backend, "db_url": db_url, "schema": schema, "pool_size": pool_size}
        backend, native = choose_backend(db_path, options)
        # Not given is the native queue's own default.
        if native["schema"] is None:
            del native["schema"]
        # Read now: a relative path is the file of today's working directory.
        self._store = describe_store(backend, native)
        if backend == "sqlite":
            directory = os.path.dirname(os.path.abspath(sqlite_file_path(native["db_path"])))
            try:
                os.makedirs(directory, exist_ok=True)
            except OSError as error:
                # One line, as every other store that cannot be opened: the
                # frames of os.makedirs tell the user nothing more.
                raise StoreOpenError(f"could not open {self._store}: cannot make its folder {directory}: "
                                     f"{error.strerror or error}") from None
        try:
            self._inner = _drovek.PyQueue(
                workers=workers, auto_migrate=auto_migrate, default_retry=default_retry,
                default_timeout=default_timeout, default_priority=default_priority, result_ttl=result_ttl,
                scheduler_poll_interval_ms=scheduler_poll_interval_ms, scheduler_reap_interval=scheduler_reap_interval,
                scheduler_cleanup_interval=scheduler_cleanup_interval, scheduler_batch_size=scheduler_batch_size,
                namespace=namespace, push_dispatch=push_dispatch, dlq_auto_retry_delay=dlq_auto_retry_delay,
                dlq_auto_retry_max=dlq_auto_retry_max, retention=retention, **native)
        except RuntimeError as error:
            raise StoreOpenError(f"could not open {self._store}: {error}{descriptor_shortage(str(error))}") from error
        self._default_retry = default_retry
        self._default_timeout = default_timeout
        self._default_priority = default_priority
        self._tasks = {}
        self._task_configs = {}
        self._task_retry_filters = {}
        self._task_middleware = {}
        self._middleware = list(middleware or [])
        self._listeners = {}

    def __reduce__(self):
        # Its connections, its worker and its tasks' functions belong to this
        # process; pickle would otherwise fail on the native queue, naming no cause.
        raise TypeError("a drovek.Queue is not sent to another process: each process opens its own Queue, "
                        "as at the import of the module that declares its tasks")

    # -- tasks ---------------------------------------------------------------

    def task(self, name=None, *, max_retries=None, timeout=None, priority=None, queue=None, retry_on=None,
             dont_retry_on=None, middleware=None, **settings):
        """Registers the decorated function as a task: ``@queue.task`` or ``@queue.task(...)``.

        ``max_retries``, ``timeout`` (seconds), ``priority`` and ``queue`` are
        the defaults of its enqueues; ``retry_on`` / ``dont_retry_on`` are
        lists of exception classes that decide which failures are retried;
        the other settings are those of ``PyTaskConfig``.
        """
        function = None
        if callable(name):
            function, name = name, None
        unknown = set(settings) - set(_SCHEDULER_SETTINGS)
        if unknown:
            raise TypeError(f"unknown task settings: {', '.join(sorted(unknown))}")

        def register(function):
            task_name = name or default_task_name(function)
            defaults = {"max_retries": max_retries, "timeout": timeout, "priority": priority, "queue": queue}
            defaults = {key: value for key, value in defaults.items() if value is not None}
            # Built first: settings it refuses leave no half-registered task.
            config = _drovek.PyTaskConfig(
                task_name,
                max_retries=self._default_retry if max_retries is None else max_retries,
                timeout=300 if timeout is None else timeout,
                priority=priority or 0,
                queue="default" if queue is None else queue,
                **settings,
            )
            task = Task(self, function, task_name, defaults)
            _warn_of_another_function(self._tasks.get(task_name), task)
            self._tasks[task_name] = task
            self._task_configs[task_name] = config
            filters = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            # A task registered again keeps none of its earlier declaration.
            self._task_retry_filters.pop(task_name, None)
            self._task_middleware.pop(task_name, None)
            if filters:
                self._task_retry_filters[task_name] = filters
            if middleware:
                self._task_middleware[task_name] = list(middleware)
            return task

        return register if function is None else register(function)

    # -- periodic tasks and topics ---------------------------------------------

    def register_periodic(self, name, task, cron_expr, args=(), kwargs=None, queue=None, timezone=None):
        """Runs ``task`` (a task, or a task's name) with ``args`` and ``kwargs`` whenever ``cron_expr`` fires.

        ``name`` identifies the schedule: registering it again replaces it.
        The schedule belongs to this queue's namespace, whose workers alone
        fire it; names are unique in the store, and one that another
        namespace holds is refused with ValueError. A schedule of the name
        that an earlier version stored, which belongs to no namespace known,
        is taken into this queue's namespace.
        ``queue`` defaults to the queue the task was declared with, else
        "default"; ``timezone`` is the IANA zone the expression is read in
        (UTC without one).
        """
        if isinstance(task, Task):
            task_name, declared = task.name, task
        elif isinstance(task, str):
            task_name, declared = task, self._tasks.get(task)
        else:
            raise TypeError(f"task must be a task or a task's name, got '{type(task).__name__}'")
        if queue is None:
            queue = declared._defaults.get("queue", "default") if declared is not None else "default"
        # A run's job takes the schedule's `args` bytes as its whole payload,
        # so they hold the whole call, kwargs included.
        self._inner.register_periodic(name, task_name, cron_expr, args=call_payload(args, kwargs), queue=queue,
                                      timezone=timezone)

    def publish(self, topic, /, *args, publish_options=None, **kwargs):
        """Publishes the call ``(*args, **kwargs)`` to ``topic`` and returns the jobs of its deliveries.

        Each active fan-out subscription of the topic runs its task with these
        arguments; a log subscription reads the same payload from the topic's
        log. ``publish_options`` is a dict of the options of
        ``PyQueue.publish`` (idempotency_key, metadata, notes, priority,
        delay_seconds, max_retries, timeout, expires, result_ttl), kept apart
        from ``kwargs`` because those names belong to the task.
        """
        return self._inner.publish(topic, call_payload(args, kwargs), **(publish_options or {}))

    # -- workflows -------------------------------------------------------------

    def workflow(self, name, version=1):
        """A new workflow ``name`` (of ``version``): add its steps with ``step``, then ``submit`` it."""
        return Workflow(self, name, version)

    def resolve_workflow_gate(self, run_id, node_name, approved, error=None):
        """Decides an approval gate that waits for approval: approved
        completes the node, otherwise it fails with error (or 'rejected'). A
        gate that does not wait for approval (not yet, or no more) is refused
        with ValueError, and so is the second of two decisions sent at once,
        and a step that is no gate."""
        try:
            self._inner.resolve_workflow_gate(run_id, node_name, approved, error=error)
        except ValueError:
            if self._is_step_but_no_gate(run_id, node_name):
                raise ValueError(f"step '{node_name}' of workflow run {run_id} is no gate: only a gate is approved "
                                 "or rejected") from None
            raise

    def _is_step_but_no_gate(self, run_id, node_name):
        try:
            run, nodes = self._inner.get_workflow_run_detail(run_id)
        except (ValueError, KeyError, RuntimeError):
            # No such run, or no answer: the refusal says what it can.
            return False
        if all(node.node_name != node_name for node in nodes):
            return False
        step = (read_plan(run.params)["deferred"] or {}).get(node_name)
        return not isinstance(step, dict) or step.get("kind") != "gate"

    def _job_settings(self, task_name, defaults):
        """The settings of a job of ``task_name`` made at run time for a
        workflow step: the task's ``defaults``, else the queue's, as a
        submission takes them."""
        timeout = defaults.get("timeout", self._default_timeout)
        return {
            "task": task_name,
            "queue": defaults.get("queue", "default"),
            "max_retries": defaults.get("max_retries", self._default_retry),
            "timeout_ms": min(int(timeout * 1000), 2**63 - 1),
            "priority": defaults.get("priority", self._default_priority),
        }

    # -- middleware and events -------------------------------------------------

    def add_middleware(self, middleware):
        """Adds a middleware whose hooks run for every task, before task-level ones."""
        self._middleware.append(middleware)

    def on(self, event_type, callback):
        """Calls ``callback(event_type, data)`` for each event of that type."""
        self._listeners.setdefault(event_type, []).append(callback)

    def _emit_event(self, event_type, data):
        for callback in list(self._listeners.get(event_type, ())):
            try:
                callback(event_type, data)
            except Exception as error:  # noqa: BLE001 - a listener must not stop the worker
                logger.warning("event listener %r error: %s: %s", callback, type(error).__name__, error)

    def _get_middleware_chain(self, task_name):
        return self._middleware + self._task_middleware.get(task_name, [])

    # -- payloads and results --------------------------------------------------

    def _deserialize_payload(self, task_name, payload):
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name, value):
        return cloudpickle.dumps(value)

    def result(self, job_id):
        """The return value of the job's task, or None (not finished, returned None, or unknown job)."""
        return self._result_of(self._inner.get_job(job_id))

    @staticmethod
    def _result_of(job):
        """The return value stored with ``job`` (a job record or None), or None."""
        if job is None or job.result_bytes is None:
            return None
        return cloudpickle.loads(bytes(job.result_bytes))

    # -- reports of a running job --------------------------------------------------

    def update_progress(self, job_id, progress):
        """Sets the progress (0-100) of a running job."""
        reports = context._job_reports
        if reports is None or not reports.update_progress(job_id, progress):
            self._inner.update_progress(job_id, progress)

    def write_task_log(self, job_id, task_name, level, message, extra=None):
        """Writes a structured log line of a task's job."""
        reports = context._job_reports
        if reports is None or not reports.write_task_log(job_id, task_name, level, message, extra):
            self._inner.write_task_log(job_id, task_name, level, message, extra)

    # -- the worker --------------------------------------------------------------

    def run_worker(self, queues=None, threads=None, drain_timeout_secs=None, tags=None, worker_id=None, resources=None,
                   async_concurrency=100, queue_configs=None, pool=None, app_path=None, exit_after_drain=False,
                   workers=None):
        """Runs a worker on the calling thread until something ends it.

        ``request_shutdown()`` ends it, made from any thread at any moment
        once this call has begun: one made while the worker starts stops it
        before it claims anything, and it returns. One made before the call
        is forgotten (it was meant for a worker that has ended, or for
        none): a worker started on another thread is stopped for sure only
        once it has begun, so give it a ``worker_id`` of your own and wait
        until ``list_workers()`` lists that id. Ctrl-C ends a worker on the
        main thread, at any moment of its start too. A worker on another
        thread, daemon or not, ends with the interpreter: once the main
        thread returns, calls ``sys.exit()`` or ends on a Ctrl-C, it is
        stopped as ``request_shutdown`` stops it and waited for up to its
        drain window; the tasks still running then are stopped as a
        time-out stops them, each job going back to the queue without using
        a retry once its task has left, and this returns.

        ``pool`` is None or "threads" (the native pool) or "prefork", whose
        children import ``app_path``, the MODULE:NAME of this queue. A stop
        starts no more jobs and waits for the running ones; with
        ``exit_after_drain`` the jobs still running when the drain window
        has passed go back to the queue and the process exits (status 0, or
        130 after Ctrl-C), for a process that is only a worker. The worker
        also tracks the queue's workflow runs (drovek.workflow_tracker).
        ``workers`` is how many jobs this worker runs at once, threads or
        children, in place of the queue's ``workers``; the worker is
        registered with that number. ``threads`` is accepted and not used:
        given, it is logged as a warning that says so.
        Its first log line names the store.
        """
        self._inner._forget_shutdown_request()
        self._run_worker(queues=queues, threads=threads, drain_timeout_secs=drain_timeout_secs, tags=tags,
                         worker_id=worker_id, resources=resources, async_concurrency=async_concurrency,
                         queue_configs=queue_configs, pool=pool, app_path=app_path,
                         exit_after_drain=exit_after_drain, workers=workers)

    def _run_worker(self, threads=None, worker_id=None, **options):
        """``run_worker`` for a caller that forgot the earlier stop requests
        itself, at a moment of its own: every request made since, however
        early, stops this worker. The worker command forgets them before it
        installs its signal handlers, so that a stop signal that comes at
        any moment after is kept.

        Every step of the set-up is undone whatever exception a signal
        handler raises between two of them, a KeyboardInterrupt above all."""
        log_config.configure()
        if threads is not None:
            # The pool's size is a common thing to look for under this name;
            # a worker that silently ran another number of jobs would surprise.
            logging.getLogger("drovek.worker").warning(
                "[drovek] run_worker(threads=%r) does not size the pool: a worker runs workers= jobs at once (the "
                "queue's workers, or run_worker(workers=...); --threads of the worker command)", threads)
        worker_id = worker_id or _uuid7()
        earlier_queue = context._queue_ref
        stop_heartbeat = threading.Event()
        heartbeat = OurThread(
            target=self._heartbeat, args=(worker_id, stop_heartbeat), name="drovek-heartbeat", daemon=True
        )
        # Every worker records the outcomes of workflow steps and finishes
        # their runs; job events only make it look sooner.
        tracker = WorkflowTracker(self)
        try:
            context._queue_ref = self
            # A worker started in another directory than the application's, or
            # on another server, says so before anything else.
            logging.getLogger("drovek.worker").info("[drovek] worker %s starting on %s", worker_id, self._store)
            heartbeat.start()
            for event in WAKING_EVENTS:
                self.on(event, tracker.wake)
            context._job_ended = tracker.nudge
            tracker.start()
            self._inner.run_worker(
                dict(self._tasks),
                list(self._task_configs.values()),
                worker_id=worker_id,
                threads=1 if threads is None else threads,
                **options,
            )
        finally:
            # A queue whose worker has ended is not kept open by the package.
            if context._queue_ref is self:
                context._queue_ref = earlier_queue
            context._job_ended = None
            tracker.stop()
            for event in WAKING_EVENTS:
                with contextlib.suppress(ValueError):
                    self._listeners.get(event, []).remove(tracker.wake)
            stop_heartbeat.set()
            # One stopped as it started ends on its own, at its first look.
            if heartbeat.is_alive():
                heartbeat.join()

    def _heartbeat(self, worker_id, stop):
        while not stop.wait(_HEARTBEAT_SECONDS):
            try:
                self._inner.worker_heartbeat(worker_id)
            except Exception as error:  # noqa: BLE001 - a missed beat is retried at the next one
                logger.warning("worker heartbeat failed: %s: %s", type(error).__name__, error)


# The workflow engine's own steps on a run's nodes and the submission of a
# serialized graph: they keep a run consistent only in the order the engine
# makes them, so they stay on the native object (``queue._inner``) rather
# than among the queue's methods.
_ENGINE_CALLS = frozenset({
    "check_fan_out_completion",
    "create_deferred_job",
    "expand_fan_out",
    "fail_workflow_node",
    "finalize_run_if_terminal",
    "get_base_run_node_data",
    "mark_workflow_node_result",
    "set_workflow_node_compensated",
    "set_workflow_node_compensation_failed",
    "set_workflow_node_compensation_job",
    "set_workflow_node_fan_out_count",
    "set_workflow_node_running",
    "set_workflow_node_waiting_approval",
    "set_workflow_run_compensated",
    "set_workflow_run_compensating",
    "set_workflow_run_compensation_failed",
    "set_workflow_run_completed_with_failures",
    "skip_workflow_gate_while_waiting",
    "skip_workflow_node",
    "submit_workflow",
})


def _native_method(name):
    """A method of Queue that calls the native method ``name`` on
    ``self._inner``, with its signature and docstring, so that ``help`` and
    ``dir`` show it as the queue's own."""
    native = getattr(_drovek.PyQueue, name)

    def method(self, /, *args, **kwargs):
        return native(self._inner, *args, **kwargs)

    method.__name__ = name
    method.__qualname__ = f"Queue.{name}"
    method.__doc__ = native.__doc__
    method.__signature__ = inspect.signature(native)
    return method


for _name in dir(_drovek.PyQueue):
    if not _name.startswith("_") and _name not in _ENGINE_CALLS and _name not in Queue.__dict__:
        setattr(Queue, _name, _native_method(_name))
del _name
