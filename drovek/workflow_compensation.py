"""Undoing a failed workflow run: its compensation.

A step declared with ``compensate`` names a task that undoes it. When a run
with such steps fails, the tracker moves it to "compensating" and calls the
undo task of each completed step with the step's result, one at a time, in
the reverse of the order the steps were added, so later work is undone
before what it built on.
Each undo is an ordinary job that the node records; once none is left the
run ends "compensated", or "compensation_failed" when an undo failed. The
work is done under the run's lock, so two trackers never undo a step twice.
"""

import json
import time

from drovek.payload import call_payload
from drovek.workflow_deferred import CLOCK_SLACK_MS, FINISHED_JOB_STATUSES, jobs_with_metadata, run_lock


def _now_ms():
    return time.time_ns() // 1_000_000


class Compensation:
    def __init__(self, queue, owner):
        self._queue = queue
        self._owner = owner

    def start(self, run_id):
        """Moves a run that has just failed to "compensating"; answers whether it did."""
        inner = self._queue._inner
        with run_lock(inner, run_id, self._owner) as held:
            if not held or inner.get_workflow_run_status(run_id).state != "failed":
                return False
            inner.set_workflow_run_compensating(run_id)
            return True

    def advance(self, run_id, undo):
        """Records the undo jobs that ended, starts the next one, or ends the
        run once none is left; answers whether anything changed. ``undo``
        maps each step to the job settings of its undo task."""
        inner = self._queue._inner
        with run_lock(inner, run_id, self._owner) as held:
            if not held:
                return False
            run, nodes = inner.get_workflow_run_detail(run_id)
            if run.state != "compensating":
                return False
            moved = False
            in_flight = False
            for node in nodes:
                if node.status != "compensating":
                    continue
                job = inner.get_job(node.compensation_job_id)
                if job is None or job.status not in FINISHED_JOB_STATUSES:
                    in_flight = True
                elif job.status == "complete":
                    inner.set_workflow_node_compensated(run_id, node.node_name, _now_ms())
                    moved = True
                else:
                    inner.set_workflow_node_compensation_failed(run_id, node.node_name, job.error or job.status,
                                                                _now_ms())
                    moved = True
            if in_flight:
                return moved
            run, nodes = inner.get_workflow_run_detail(run_id)
            by_name = {node.node_name: node for node in nodes}
            # `undo` lists the steps in the order they were added, each after
            # the steps it waits for: undone backwards, a step goes before
            # what it built on.
            todo = [by_name[name] for name in reversed(list(undo)) if name in by_name
                    and by_name[name].status == "completed" and by_name[name].compensation_job_id is None]
            if todo:
                self._start_undo(run, todo[0], undo[todo[0].node_name])
                return True
            failed = [node for node in nodes if node.status == "compensation_failed"]
            if failed:
                errors = "; ".join(f"'{node.node_name}': {node.compensation_error}" for node in failed)
                inner.set_workflow_run_compensation_failed(run_id, _now_ms(), error=f"compensation failed: {errors}")
            else:
                inner.set_workflow_run_compensated(run_id, _now_ms())
            return True

    def _start_undo(self, run, node, settings):
        inner = self._queue._inner
        run_id = run.id
        # The undo job names its step, so that a tracker that stopped between
        # enqueuing it and recording it on the node leaves the next one that
        # job to record, not a second undo to run.
        mark = json.dumps({"workflow_compensation_run_id": run_id, "workflow_compensated_node": node.node_name},
                          separators=(",", ":"))
        # Undo jobs are made after the run failed: the listing reads only
        # the jobs created since, not the whole history.
        since = None if run.completed_at is None else run.completed_at - CLOCK_SLACK_MS
        job = self._earlier_undo(mark, since)
        if job is None:
            result = self._queue.result(node.job_id) if node.job_id is not None else None
            job = inner.enqueue(settings["task"], call_payload((result,)), queue=settings["queue"],
                                priority=settings["priority"], max_retries=settings["max_retries"],
                                timeout=max(1, settings["timeout_ms"] // 1000), metadata=mark)
        inner.set_workflow_node_compensation_job(run_id, node.node_name, job.id, _now_ms())

    def _earlier_undo(self, mark, since):
        # The listing matches a part of the text; the mark must be all of it.
        return next((job for job in jobs_with_metadata(self._queue._inner, mark, since) if job.metadata == mark), None)
