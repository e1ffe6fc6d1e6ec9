"""Workflows: graphs of task calls submitted as one run.

``queue.workflow(name)`` returns a ``Workflow``; each ``step`` names a task,
its arguments and the steps it waits for, and ``submit`` stores the run and
enqueues its first jobs. The worker's tracker (drovek.workflow_tracker)
records each step's outcome and finishes the run.
"""

import time

from drovek import _drovek
from drovek.payload import call_payload
from drovek.task import Task

# Run states after which nothing changes any more, unless someone acts on the run.
FINAL_RUN_STATES = frozenset(
    {"completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"}
)

_WAIT_POLL_SECONDS = 0.05


class Workflow:
    """A workflow being described; ``submit`` starts a run of it."""

    def __init__(self, queue, name, version=1):
        self._queue = queue
        self.name = name
        self.version = version
        self._builder = _drovek.PyWorkflowBuilder()
        self._payloads = {}

    def step(self, name, task, /, *args, after=None, **kwargs):
        """Adds the step ``name``: a call of ``task`` (a task, or a task's name)
        with these arguments, run once the steps named in ``after`` (a name or
        a list of names) have completed. Returns the workflow, for chaining."""
        if isinstance(task, Task):
            task_name, declared = task.name, task
        elif isinstance(task, str):
            task_name, declared = task, self._queue._tasks.get(task)
        else:
            raise TypeError(f"task must be a task or a task's name, got '{type(task).__name__}'")
        if isinstance(after, str):
            after = [after]
        defaults = declared._defaults if declared is not None else {}
        timeout = defaults.get("timeout")
        payload = call_payload(args, kwargs)
        self._builder.add_step(
            name,
            task_name,
            after=list(after) if after is not None else None,
            queue=defaults.get("queue"),
            max_retries=defaults.get("max_retries"),
            timeout_ms=int(timeout * 1000) if timeout is not None else None,
            priority=defaults.get("priority"),
        )
        self._payloads[name] = payload
        return self

    def submit(self, cached_from=None):
        """Stores a new run and enqueues its steps; returns its ``WorkflowHandle``.

        ``cached_from`` is an earlier run (its handle or its id): the steps
        that completed there are taken as done, with their results' digests,
        and only the others run.
        """
        dag_bytes, step_metadata = self._builder.serialize()
        cache_hits = None
        if cached_from is not None:
            base = cached_from.run_id if isinstance(cached_from, WorkflowHandle) else cached_from
            cache_hits = {name: digest for name, status, digest in self._queue._inner.get_base_run_node_data(base)
                          if status in ("completed", "cache_hit") and digest is not None}
        handle = self._queue._inner.submit_workflow(self.name, self.version, dag_bytes, step_metadata,
                                                    dict(self._payloads), cache_hit_nodes=cache_hits)
        return WorkflowHandle(self._queue, handle.run_id)


class WorkflowHandle:
    """A submitted run, followed through the store."""

    def __init__(self, queue, run_id):
        self._queue = queue
        self.run_id = run_id

    def __repr__(self):
        return f"<WorkflowHandle {self.run_id}>"

    def status(self):
        """The run's current state: "running", "completed", "failed", "cancelled", ..."""
        return self._queue._inner.get_workflow_run_status(self.run_id).state

    def wait(self, timeout=None):
        """Waits until the run is finished and returns its final state; raises
        TimeoutError when ``timeout`` seconds pass first (None waits for good)."""
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.status()
            if state in FINAL_RUN_STATES:
                return state
            if end is not None and time.monotonic() >= end:
                raise TimeoutError(f"workflow run {self.run_id} still {state} after {timeout} seconds")
            time.sleep(_WAIT_POLL_SECONDS)
