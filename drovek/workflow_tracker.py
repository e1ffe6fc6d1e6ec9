"""The worker's workflow tracker: records the outcome of each step's job and finishes runs.

The scheduler runs a step's job like any other and emits no event when a
job completes, so the tracker reconciles from the store: every tick it lists
the running runs of the queue's namespace, reports the open nodes whose job
has finished, and makes the jobs known only at run time (fan-out children,
fan-ins and the steps after them) once their inputs are final. Every worker
runs one; reports are idempotent, so two trackers that see the same finished
job write the same outcome, and jobs are made under a lock of the run, so
only one tracker makes them. Since the store is the only source, a run whose
worker died is finished by any other worker's tracker. Job events only wake
it sooner; while runs move it looks again at once, and backs off to the tick
when they stand still.
"""

import hashlib
import logging
import os
import threading
import time
import uuid

from drovek.events import EventType
from drovek.our_threads import OurThread
from drovek.workflow_compensation import Compensation
from drovek.workflow import read_plan
from drovek.workflow_deferred import FINISHED_JOB_STATUSES, TERMINAL_NODE_STATUSES, DeferredSteps, children_of, paged

logger = logging.getLogger("drovek")

TICK_SECONDS = 0.5
# Full looks that find no run at all come this many ticks apart: a worker of
# a queue without workflows looks seldom. A body that ends here still brings
# a look at once.
IDLE_TICKS = 4
# The shortest pause between two looks, while runs move or bodies end.
_SETTLE_SECONDS = 0.02
_PAGE = 500

# Node statuses that a finished job may still change.
_OPEN_NODE_STATUSES = frozenset({"pending", "ready", "running"})
# How the errors begin that the store gives the jobs it cancels because a
# job they depend on failed or was cancelled.
_DEPENDENCY_ERRORS = ("dependency failed", "dependency cancelled")
# Events that mean a step's job may have just ended.
WAKING_EVENTS = (EventType.JOB_DEAD, EventType.JOB_CANCELLED)


def result_hash(job):
    """A digest of the job's stored result (of no bytes when it stored none):
    every completed step has one, which a later run may take as cached."""
    return hashlib.sha256(bytes(job.result_bytes or b"")).hexdigest()


class WorkflowTracker:
    def __init__(self, queue, tick_seconds=TICK_SECONDS):
        self._queue = queue
        self._tick_seconds = tick_seconds
        self._stop = threading.Event()
        self._wake = threading.Event()
        self._thread = OurThread(target=self._serve, name="drovek-workflows", daemon=True)
        # The process whose worker runs the tracker (see `_ours`).
        self._pid = os.getpid()
        self._last_error = None
        # What each live run's parameters tell the tracker (drovek.workflow.read_plan).
        self._plans = {}
        owner = f"workflow-tracker-{uuid.uuid4()}"
        self._deferred = DeferredSteps(queue, owner)
        self._compensation = Compensation(queue, owner)
        self._nudged = False
        # Jobs whose bodies ended here and that no look has found finished
        # yet: the looks between two full ones read only these.
        self._ended = set()
        self._ended_lock = threading.Lock()
        self._last_full_look = None
        # Whether the last look found no running or compensating run.
        self._idle = False

    def start(self):
        self._thread.start()

    def stop(self):
        """Ends the tracker, also one whose start a KeyboardInterrupt cut
        short: a thread that comes up after this ends at its first look."""
        self._stop.set()
        self._wake.set()
        if self._thread.is_alive():
            self._thread.join()

    def wake(self, *_event):
        """Makes the next tick start now (an event listener: it takes and ignores the event's arguments)."""
        if self._ours():
            self._wake.set()

    def nudge(self, job_id):
        """The task body of ``job_id`` has ended in this worker: the tracker
        looks at that job soon (after ``_SETTLE_SECONDS``, time for its
        outcome to be stored), whether or not it is a workflow step's, since
        the body cannot tell."""
        if not self._ours():
            return
        with self._ended_lock:
            self._ended.add(job_id)
        self._nudged = True
        self._wake.set()

    def _ours(self):
        # A process forked while the worker ran keeps the queue's listeners
        # and the job-end hook, which still name this tracker, but not its
        # thread, which may have held the locks of its events at the fork:
        # there they would never come free. The jobs and events of such a
        # child are its own worker's business, never this tracker's.
        return os.getpid() == self._pid

    def _serve(self):
        # The first look comes a tick after the start, as the heartbeat's
        # first beat does: a worker refused as it starts has touched no
        # store, workflow tables included.
        pause = self._tick_seconds
        while True:
            self._wake.wait(pause)
            self._wake.clear()
            if self._stop.is_set():
                return
            if self._nudged:
                # However many bodies end, the looks they cause stay this far apart.
                self._nudged = False
                pause = _SETTLE_SECONDS
                self._stop.wait(_SETTLE_SECONDS)
            moved = False
            try:
                moved = self.tick()
                self._last_error = None
            except Exception as error:  # noqa: BLE001 - the next tick tries again
                # Once per kind of failure, not once per tick.
                text = f"{type(error).__name__}: {error}"
                if text != self._last_error:
                    logger.warning("workflow tracker: %s", text)
                    self._last_error = text
            # A look that moved a run is soon followed by the next, so the
            # tracker keeps up with steps that finish quickly; looks that
            # find nothing back off.
            if moved:
                pause = _SETTLE_SECONDS
            else:
                pause = min(self._full_look_every(), pause * 2)

    def _full_look_every(self):
        return self._tick_seconds * IDLE_TICKS if self._idle else self._tick_seconds

    def tick(self):
        """One reconciliation of every running run; answers whether any run moved.

        A full look, once a tick, reads the job of every open node, for the
        steps other workers ran; the looks in between read only the jobs
        whose bodies ended here, so a large fan-out costs a look what
        finished since the last one, not all that is still open."""
        now = time.monotonic()
        full = self._last_full_look is None or now - self._last_full_look >= self._full_look_every()
        # What runs that ended left: the store watches every run that fails
        # or is cancelled until a tracker finds nothing left for it, so this
        # reads those few, never every finished run.
        failed, cancelled = self._watched() if full else ({}, [])
        if full:
            self._last_full_look = now
        with self._ended_lock:
            ended, self._ended = self._ended, set()
        moved = False
        running = self._runs("running")
        compensating = self._runs("compensating") if full else []
        live = set(running) | set(compensating)
        if full:
            self._idle = not running and not compensating and not cancelled
        elif running:
            self._idle = False
        # The report that fails a run and the move to its compensation are
        # two calls: a failed run with steps to undo, found watched, may have
        # failed under a tracker that stopped in between. Only a full look
        # knows the compensating runs.
        if full:
            self._plans = {run_id: plan for run_id, plan in self._plans.items() if run_id in live}
            self._plans.update(failed)
        looks = [(run_id, lambda run_id: self.reconcile(run_id, None if full else ended)) for run_id in running]
        looks += [(run_id, self._compensate) for run_id in compensating]
        looks += [(run_id, self._start_compensation) for run_id in failed]
        looks += [(run_id, self._settle_cancelled) for run_id in cancelled]
        for run_id, look in looks:
            if self._stop.is_set():
                break
            try:
                moved = look(run_id) or moved
            except Exception as error:  # noqa: BLE001 - one broken run must not hold up the others
                logger.warning("workflow tracker: run %s: %s: %s", run_id, type(error).__name__, error)
        return moved

    def _runs(self, state):
        return [run.id for run in self._listed(state)]

    def _listed(self, state):
        """The namespace's runs in ``state``, read a page at a time."""
        return paged(lambda after: self._queue._inner.list_workflow_runs_after(state=state, limit=_PAGE, after=after))

    def _watched(self):
        """({run id: plan} of the watched failed runs with steps to undo, [the
        watched cancelled runs]); the watched runs with nothing left leave the
        watch. A compensating run stays watched until its compensation ends."""
        inner = self._queue._inner
        failed, cancelled = {}, []
        for run in paged(lambda after: inner._list_watched_workflow_runs(limit=_PAGE, after=after)):
            plan = read_plan(run.params) if run.state == "failed" else None
            if plan is not None and plan["compensations"]:
                failed[run.id] = plan
            elif run.state == "cancelled":
                cancelled.append(run.id)
            elif run.state not in ("pending", "running", "paused", "compensating"):
                inner._unwatch_workflow_run(run.id)
        return failed, cancelled

    def _start_compensation(self, run_id):
        """A run with steps to undo that is no longer running: starts its
        compensation if it failed and none has started. While another
        tracker holds the run, its plan stays, for the next full look."""
        if self._compensation.start(run_id):
            self._compensation.advance(run_id, self._plans[run_id]["compensations"])
            return True
        if self._queue._inner.get_workflow_run_status(run_id).state != "failed":
            del self._plans[run_id]
        return False

    def _settle_cancelled(self, run_id):
        """A cancelled run's steps that had started when it was cancelled: each
        records what its job really did, and a fan-out settles once its
        calls have. Steps stored since the cancel that have not started are
        skipped, as are steps left without a job because a tracker was
        making jobs as the cancel came (cancel_workflow_run skips those
        once none is). The run leaves the watch once no step can change."""
        inner = self._queue._inner
        run, nodes = inner.get_workflow_run_detail(run_id)
        if run.state != "cancelled":
            return False
        names = {node.node_name for node in nodes}
        fan_outs = [node for node in nodes if node.status == "running" and node.fan_out_count is not None]
        # A node without a job changes only by a skip, unless it is a fan-out.
        open_nodes = [node for node in nodes if node.status in _OPEN_NODE_STATUSES and node.job_id is not None]
        unstarted = any(node.status in ("pending", "ready") and node.job_id is None for node in nodes)
        if not open_nodes and not fan_outs and not unstarted:
            inner._unwatch_workflow_run(run_id)
            return False
        jobs = inner._get_jobs([node.job_id for node in open_nodes])
        moved = False
        for node, job in zip(open_nodes, jobs):
            if job is not None and job.status in FINISHED_JOB_STATUSES:
                self._report(run_id, node.node_name, job)
                moved = True
            elif job is not None and job.status == "pending":
                unstarted = True
        if unstarted:
            inner.cancel_workflow_run(run_id)
            moved = True
        for parent in fan_outs:
            if not children_of(names, parent.node_name):
                # Claimed, and cancelled before its calls were stored.
                inner.skip_workflow_node(run_id, parent.node_name)
                moved = True
            elif inner.check_fan_out_completion(run_id, parent.node_name) is not None:
                moved = True
        return moved

    def _compensate(self, run_id):
        undo = self._plan(run_id)["compensations"]
        return bool(undo) and self._compensation.advance(run_id, undo)

    def reconcile(self, run_id, only=None):
        """Reports the open nodes of the run whose job has finished (of the
        jobs ``only`` names, when it is a set), makes the jobs whose inputs
        are final, then finishes the run when nothing is open. Answers
        whether anything changed."""
        inner = self._queue._inner
        status = inner.get_workflow_run_status(run_id)
        if status.state != "running":
            return False
        nodes = status.node_statuses()
        watched = [(name, node["job_id"]) for name, node in nodes.items()
                   if node["status"] in _OPEN_NODE_STATUSES and node["job_id"] is not None
                   and (only is None or node["job_id"] in only)]
        jobs = inner._get_jobs([job_id for _name, job_id in watched])
        finished = [(name, job) for (name, _job_id), job in zip(watched, jobs)
                    if job is not None and job.status in FINISHED_JOB_STATUSES]
        if only is not None and any(job.status != "complete" for _name, job in finished):
            # A failure's cascade skips every open node: first find every
            # success it must not skip, those that ended in other workers too.
            return self.reconcile(run_id)
        if only is not None:
            # A body ends before its outcome is stored: look again next time.
            unfinished = {job_id for (_name, job_id), job in zip(watched, jobs)
                          if job is None or job.status not in FINISHED_JOB_STATUSES}
            with self._ended_lock:
                self._ended |= unfinished
        # Successes first, so that a failure's cascade skips no node whose job
        # has in fact completed; then failures, whose cascade skips the nodes
        # they doom (the store has cancelled those nodes' jobs already).
        finished.sort(key=lambda entry: _report_order(entry[1]))
        failure = next((node["error"] or "failed" for node in nodes.values() if node["status"] == "failed"), None)
        successes = [(name, job) for name, job in finished if job.status == "complete"]
        if successes:
            # All in one store call; a success that finishes a run with a
            # failed node fails it: keep that node's error on the run.
            inner._mark_workflow_node_successes(run_id, [name for name, _job in successes],
                                                [job.id for _name, job in successes],
                                                [result_hash(job) for _name, job in successes], error=failure)
        for name, job in finished[len(successes):]:
            self._report(run_id, name, job)
        moved = bool(finished)
        plan = self._plan(run_id)
        deferred = plan["deferred"]
        if deferred:
            if finished and not _calls_still_open(nodes, finished):
                nodes = self._nodes_while_running(run_id)
            # A settled fan-out or a skip may make the next step ready at
            # once: go on while the run moves, rather than a look later.
            while nodes is not None and self._deferred.advance(run_id, deferred, nodes):
                moved = True
                nodes = self._nodes_while_running(run_id)
            if nodes is None:
                return self._after(run_id, plan)
        # The last report finishes the run, unless it was a skip or its
        # tracker stopped in between: then this does, and only while every
        # node is settled and the run is not over. In a run with run-time
        # steps the statuses were read after this look's own changes, or
        # its changes were fan-out calls that cannot end the run: they tell
        # whether it can be over, and what changed since is another
        # tracker's to finish.
        if (moved and not deferred) or all(node["status"] in TERMINAL_NODE_STATUSES for node in nodes.values()):
            inner.finalize_run_if_terminal(run_id)
            return self._after(run_id, plan) or moved
        return moved

    def _nodes_while_running(self, run_id):
        """The run's node statuses read again, or None once the run is over."""
        status = self._queue._inner.get_workflow_run_status(run_id)
        return status.node_statuses() if status.state == "running" else None

    def _after(self, run_id, plan):
        """A run that may just have ended: a failed one with steps to undo is
        compensated, starting at once. Answers True: the run moved."""
        undo = plan["compensations"]
        if undo and self._compensation.start(run_id):
            self._compensation.advance(run_id, undo)
        return True

    def _plan(self, run_id):
        if run_id not in self._plans:
            run, _nodes = self._queue._inner.get_workflow_run_detail(run_id)
            self._plans[run_id] = read_plan(run.params)
        return self._plans[run_id]

    def _report(self, run_id, name, job):
        """Records the outcome of the node's finished job."""
        inner = self._queue._inner
        if job.status == "complete":
            inner.mark_workflow_node_result(job.id, True, result_hash=result_hash(job))
        elif _cancelled_by_dependency(job):
            inner.skip_workflow_node(run_id, name)
        else:
            inner.mark_workflow_node_result(job.id, False, error=job.error or job.status)


def _calls_still_open(nodes, finished):
    """Whether every job a look found finished is a fan-out's call that
    succeeded while another call of the same fan-out is still open: such
    reports can neither end the run nor make a run-time step ready, so the
    look's statuses need no second read. A call that ended in another
    worker meanwhile is that worker's tracker's to move on, or the next
    look's."""
    done = set()
    parents = set()
    for name, job in finished:
        parent, bracket, index = name.rpartition("[")
        if job.status != "complete" or not bracket or not index.endswith("]"):
            return False
        done.add(name)
        parents.add(parent)
    return all(any(nodes[child]["status"] not in TERMINAL_NODE_STATUSES and child not in done
                   for child in children_of(nodes, parent))
               for parent in parents)


def _report_order(job):
    if job.status == "complete":
        return 0
    return 2 if _cancelled_by_dependency(job) else 1


def _cancelled_by_dependency(job):
    return job.status == "cancelled" and (job.error or "").startswith(_DEPENDENCY_ERRORS)
