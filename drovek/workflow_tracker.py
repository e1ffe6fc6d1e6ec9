"""The worker's workflow tracker: records the outcome of each step's job and finishes runs.

The scheduler runs a step's job like any other and emits no event when a
job completes, so the tracker reconciles from the store: every tick it lists
the running runs of the queue's namespace and reports the open nodes whose
job has finished. Every worker runs one; reports are idempotent, so two
trackers that see the same finished job write the same outcome. Since the
store is the only source, a run whose worker died is finished by any other
worker's tracker. Job events only wake it sooner.
"""

import hashlib
import logging
import threading

from drovek.events import EventType

logger = logging.getLogger("drovek")

TICK_SECONDS = 0.5
_PAGE = 500

# Node statuses that a finished job may still change.
_OPEN_NODE_STATUSES = frozenset({"pending", "ready", "running"})
# Node statuses after which the run no longer waits for the node.
_TERMINAL_NODE_STATUSES = frozenset(
    {"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"}
)
_FINISHED_JOB_STATUSES = frozenset({"complete", "failed", "dead", "cancelled"})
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
        self._thread = threading.Thread(target=self._serve, name="drovek-workflows", daemon=True)
        self._last_error = None

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._wake.set()
        self._thread.join()

    def wake(self, *_event):
        """Makes the next tick start now (an event listener: it takes and ignores the event's arguments)."""
        self._wake.set()

    def _serve(self):
        while True:
            # The first look comes a tick after the start, as the heartbeat's
            # first beat does: a worker refused as it starts has touched no
            # store, workflow tables included.
            self._wake.wait(self._tick_seconds)
            self._wake.clear()
            if self._stop.is_set():
                return
            try:
                self.tick()
                self._last_error = None
            except Exception as error:  # noqa: BLE001 - the next tick tries again
                # Once per kind of failure, not once per tick.
                text = f"{type(error).__name__}: {error}"
                if text != self._last_error:
                    logger.warning("workflow tracker: %s", text)
                    self._last_error = text

    def tick(self):
        """One reconciliation of every running run."""
        for run_id in self._running_runs():
            if self._stop.is_set():
                return
            try:
                self.reconcile(run_id)
            except Exception as error:  # noqa: BLE001 - one broken run must not hold up the others
                logger.warning("workflow tracker: run %s: %s: %s", run_id, type(error).__name__, error)

    def _running_runs(self):
        inner = self._queue._inner
        runs, cursor = inner.list_workflow_runs_after(state="running", limit=_PAGE)
        run_ids = [run.id for run in runs]
        while cursor is not None:
            runs, cursor = inner.list_workflow_runs_after(state="running", limit=_PAGE, after=cursor)
            run_ids.extend(run.id for run in runs)
        return run_ids

    def reconcile(self, run_id):
        """Reports the open nodes of the run whose job has finished, then finishes the run when nothing is open."""
        inner = self._queue._inner
        status = inner.get_workflow_run_status(run_id)
        if status.state != "running":
            return
        nodes = status.node_statuses()
        finished = []
        for name, node in nodes.items():
            if node["status"] not in _OPEN_NODE_STATUSES or node["job_id"] is None:
                continue
            job = inner.get_job(node["job_id"])
            if job is not None and job.status in _FINISHED_JOB_STATUSES:
                finished.append((name, job))
        # Successes first, so that a failure's cascade skips no node whose job
        # has in fact completed; then failures, whose cascade skips the nodes
        # they doom (the store has cancelled those nodes' jobs already).
        finished.sort(key=lambda entry: _report_order(entry[1]))
        failure = next((node["error"] or "failed" for node in nodes.values() if node["status"] == "failed"), None)
        for name, job in finished:
            if job.status == "complete":
                # A success that finishes a run with a failed node fails it: keep that node's error on the run.
                inner.mark_workflow_node_result(job.id, True, error=failure, result_hash=result_hash(job))
            elif _cancelled_by_dependency(job):
                inner.skip_workflow_node(run_id, name)
            else:
                failure = failure or job.error or job.status
                inner.mark_workflow_node_result(job.id, False, error=job.error or job.status)
        # The last report finishes the run, unless it was a skip or its
        # tracker stopped in between: then this does, and only while every
        # node is settled and the run is not over.
        if finished or all(node["status"] in _TERMINAL_NODE_STATUSES for node in nodes.values()):
            inner.finalize_run_if_terminal(run_id)


def _report_order(job):
    if job.status == "complete":
        return 0
    return 2 if _cancelled_by_dependency(job) else 1


def _cancelled_by_dependency(job):
    return job.status == "cancelled" and (job.error or "").startswith(_DEPENDENCY_ERRORS)
