"""Workflows: graphs of task calls submitted as one run.

``queue.workflow(name)`` returns a ``Workflow``; each ``step`` names a task,
its arguments and the steps it waits for, ``fan_out`` makes one call per item
of a step's result and ``fan_in`` one call over the results of a fan-out.
``submit`` stores the run and enqueues its first jobs. The worker's tracker
(drovek.workflow_tracker) records each step's outcome, makes the jobs that
are known only at run time and finishes the run.
"""

import base64
import json
import time

from drovek import _drovek
from drovek.payload import call_payload
from drovek.task import Task

# Run states after which nothing changes any more, unless someone acts on the run.
FINAL_RUN_STATES = frozenset(
    {"completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"}
)

# The key of a run's parameters under which the tracker finds the steps it
# makes jobs for: {step: {"kind", "after", "over", "call", "job"}}.
DEFERRED_KEY = "drovek_deferred_steps"
# ...and the steps undone when the run fails: {step: job settings of the undo}.
COMPENSATIONS_KEY = "drovek_compensations"
# The task name a gate is declared with; no job of it is ever made.
GATE_TASK = "drovek.gate"

# A waiter's look reads the run's record alone, so it can look often.
_WAIT_POLL_SECONDS = 0.02


class Workflow:
    """A workflow being described; ``submit`` starts a run of it."""

    def __init__(self, queue, name, version=1):
        self._queue = queue
        self.name = name
        self.version = version
        self._builder = _drovek.PyWorkflowBuilder()
        self._payloads = {}
        # What the tracker needs of each step whose job is made at run time.
        self._steps = {}
        self._compensations = {}

    def step(self, name, task, /, *args, after=None, compensate=None, **kwargs):
        """Adds the step ``name``: a call of ``task`` (a task, or a task's name)
        with these arguments, run once the steps named in ``after`` (a name or
        a list of names) have completed. ``compensate`` is a task that undoes
        the step: should the run fail after the step completed, it is called
        with the step's result, the steps added last undone first. Returns
        the workflow, for chaining."""
        undo = self._task(compensate) if compensate is not None else None
        self._add(name, task, args, kwargs, "step", None, _names(after))
        if undo is not None:
            self._compensations[name] = self._queue._job_settings(*undo)
        return self

    def gate(self, name, after=None):
        """Adds the gate ``name``: once the steps named in ``after`` have
        completed, the run waits until the gate is approved (the steps after
        it then run) or rejected (the run fails) through its handle."""
        return self._add(name, GATE_TASK, (), {}, "gate", None, _names(after))

    def fan_out(self, name, task, /, *args, over, after=None, **kwargs):
        """Adds the step ``name``: once the step ``over`` (and those named in
        ``after``, as for ``step``) has completed, one call
        ``task(item, *args, **kwargs)`` per item of its result, each a job of
        its own named ``name[0]``, ``name[1]``, ... (so no step's name holds
        "["). The step completes when every call has completed, and fails
        when one has failed."""
        self._known(over, name)
        return self._add(name, task, args, kwargs, "fan_out", over, _with_source(over, after))

    def fan_in(self, name, task, /, *args, over, after=None, **kwargs):
        """Adds the step ``name``: once the fan-out step ``over`` (and those
        named in ``after``, as for ``step``) has completed, the call
        ``task(results, *args, **kwargs)`` with the list of its calls'
        results, in item order."""
        self._known(over, name)
        if self._steps.get(over, {}).get("kind") != "fan_out":
            raise ValueError(f"fan-in step '{name}' must gather a fan-out step, and '{over}' is not one")
        return self._add(name, task, args, kwargs, "fan_in", over, _with_source(over, after))

    def _known(self, over, name):
        if not isinstance(over, str):
            raise TypeError(f"over must be a step's name, got '{type(over).__name__}'")
        if over not in self._payloads:
            raise ValueError(f"step '{name}' names the unknown step '{over}'")

    def _task(self, task):
        """The name and the defaults of a task given as a task or by its name."""
        if isinstance(task, Task):
            return task.name, task._defaults
        if isinstance(task, str):
            declared = self._queue._tasks.get(task)
            return task, declared._defaults if declared is not None else {}
        raise TypeError(f"task must be a task or a task's name, got '{type(task).__name__}'")

    def _add(self, name, task, args, kwargs, kind, over, after):
        if isinstance(name, str) and "[" in name:
            # A fan-out's calls are nodes of the run named "step[0]",
            # "step[1]", ..., and a step's calls are found by that prefix: a
            # step of such a name would be taken for a call, or refuse them.
            raise ValueError(f"step name '{name}' must not contain '[', which names the calls of fan-out steps")
        task_name, defaults = self._task(task)
        timeout = defaults.get("timeout")
        payload = call_payload(args, kwargs)
        self._builder.add_step(
            name,
            task_name,
            after=after,
            queue=defaults.get("queue"),
            max_retries=defaults.get("max_retries"),
            timeout_ms=int(timeout * 1000) if timeout is not None else None,
            priority=defaults.get("priority"),
            fan_out=over if kind == "fan_out" else None,
            fan_in=over if kind == "fan_in" else None,
        )
        self._payloads[name] = payload
        # A step after one whose job is made at run time waits for it the
        # same way: its own job is made at run time too.
        if kind != "step" or any(self._steps[before]["deferred"] for before in after or ()):
            deferred = True
        else:
            deferred = False
        self._steps[name] = {
            "kind": kind,
            "over": over,
            "after": list(after or ()),
            "deferred": deferred,
            "job": self._queue._job_settings(task_name, defaults),
        }
        return self

    def submit(self, cached_from=None):
        """Stores a new run and enqueues its steps; returns its ``WorkflowHandle``.

        ``cached_from`` is an earlier run (its handle or its id): the steps
        that completed there, and whose predecessors are all taken from it
        too, are taken as done with their results' digests; only the others
        run. A step whose result a fan-out splits is always run again, since
        the digest does not hold the result itself.
        """
        dag_bytes, step_metadata = self._builder.serialize()
        cache_hits = None
        if cached_from is not None:
            base = cached_from.run_id if isinstance(cached_from, WorkflowHandle) else cached_from
            cache_hits = self._cache_hits(base)
        deferred = [name for name, step in self._steps.items() if step["deferred"] and name not in (cache_hits or {})]
        plan = {}
        if deferred:
            plan[DEFERRED_KEY] = {name: self._deferred_entry(name) for name in deferred}
        if self._compensations:
            plan[COMPENSATIONS_KEY] = self._compensations
        params = json.dumps(plan) if plan else None
        payloads = {name: payload for name, payload in self._payloads.items() if name not in deferred}
        handle = self._queue._inner.submit_workflow(self.name, self.version, dag_bytes, step_metadata, payloads,
                                                    params_json=params, deferred_node_names=deferred or None,
                                                    cache_hit_nodes=cache_hits)
        return WorkflowHandle(self._queue, handle.run_id)

    def _cache_hits(self, base):
        completed = {name: digest for name, status, digest in self._queue._inner.get_base_run_node_data(base)
                     if status in ("completed", "cache_hit") and digest is not None}
        split = {step["over"] for step in self._steps.values() if step["kind"] == "fan_out"}
        hits = {}
        for name, step in self._steps.items():  # in the order added: predecessors first
            if name in completed and name not in split and all(before in hits for before in step["after"]):
                hits[name] = completed[name]
        return hits

    def _deferred_entry(self, name):
        step = self._steps[name]
        return {
            "kind": step["kind"],
            "over": step["over"],
            "after": step["after"],
            "call": base64.b64encode(self._payloads[name]).decode("ascii"),
            "job": step["job"],
        }


class WorkflowHandle:
    """A submitted run, followed through the store."""

    def __init__(self, queue, run_id):
        self._queue = queue
        self.run_id = run_id
        self._undoes = None

    def __repr__(self):
        return f"<WorkflowHandle {self.run_id}>"

    def status(self):
        """The run's current state: "running", "completed", "failed", "cancelled", ..."""
        return self._queue._inner._get_workflow_run_state(self.run_id)

    def _compensated(self):
        if self._undoes is None:
            run, _nodes = self._queue._inner.get_workflow_run_detail(self.run_id)
            self._undoes = bool(read_plan(run.params)["compensations"])
        return self._undoes

    def approve(self, gate):
        """Approves the gate ``gate``, which must be waiting for it: the steps
        after it run. Raises ValueError for a gate that does not wait (not
        yet, or no more: of an approval and a rejection sent at once, one is
        taken and the other raises), and for a step that is no gate."""
        self._queue.resolve_workflow_gate(self.run_id, gate, True)

    def reject(self, gate, reason=None):
        """Rejects the gate ``gate``, which must be waiting for it: it fails
        with ``reason`` (else "rejected"), and so does the run. Raises
        ValueError as ``approve`` does."""
        self._queue.resolve_workflow_gate(self.run_id, gate, False, error=reason)

    def wait(self, timeout=None):
        """Waits until the run is finished and returns its final state (of a
        failed run with steps to undo, once they are undone: "compensated"
        or "compensation_failed"); raises TimeoutError when ``timeout``
        seconds pass first (None waits for good)."""
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.status()
            # A failed run with steps to undo goes on to its compensation.
            if state in FINAL_RUN_STATES and not (state == "failed" and self._compensated()):
                return state
            if end is not None and time.monotonic() >= end:
                raise TimeoutError(f"workflow run {self.run_id} still {state} after {timeout} seconds")
            time.sleep(_WAIT_POLL_SECONDS)


def read_plan(params):
    """What a run's parameters tell the tracker: {"deferred": run-time steps,
    "compensations": undo tasks}, each None when absent."""
    try:
        params = json.loads(params) if params else None
    except ValueError:
        params = None
    if not isinstance(params, dict):
        params = {}
    return {"deferred": params.get(DEFERRED_KEY), "compensations": params.get(COMPENSATIONS_KEY)}


def _names(after):
    """``after`` as a list of step names (None for none)."""
    if isinstance(after, str):
        return [after]
    return list(after) if after is not None else None


def _with_source(over, after):
    """The predecessors of a fan-out or fan-in: its source, then ``after``
    without the source named again (which would add a second edge)."""
    return [over] + [name for name in _names(after) or () if name != over]
