"""The steps of a workflow run whose jobs are made at run time.

A fan-out, a fan-in, a gate and every step after one of them are submitted
without a job; what it takes to make theirs travels in the run's parameters (see
drovek.workflow), so any worker's tracker can make them. Jobs are made under
a lock of the run, kept alive while they are made, and the nodes are read
again under it, so two trackers never make one job twice; a tracker that
dies while making them leaves the lock to lapse, and the next one finishes
what it left. A job is stored before it is stamped on its node: the next
one first looks for a job that names the node, and stamps that one rather
than make a second.
"""

import base64
import contextlib
import json
import threading

import cloudpickle

from drovek.our_threads import OurThread
from drovek.payload import call_payload

# How long one tracker may make a run's jobs without a word before another
# takes over; the lock is renewed three times as often.
LOCK_TTL_MS = 15_000
_PAGE = 500
# How far another host's clock may lag the one that stamped an instant on a
# run: a search for the jobs made since that instant reaches this far back.
CLOCK_SLACK_MS = 60_000

# Node statuses after which the run no longer waits for the node.
TERMINAL_NODE_STATUSES = frozenset(
    {"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"}
)
FINISHED_JOB_STATUSES = frozenset({"complete", "failed", "dead", "cancelled"})
# Statuses of a step's predecessors that let it run, and that doom it.
_DONE_NODE_STATUSES = frozenset({"completed", "cache_hit"})
_DOOMED_NODE_STATUSES = frozenset({"failed", "skipped", "compensated", "compensation_failed"})


@contextlib.contextmanager
def run_lock(inner, run_id, owner):
    """Yields whether ``owner`` holds the run's lock, renewing it meanwhile.
    A run's cancel takes the same lock, by the same name, to learn that no
    tracker is making its jobs (python/py_queue/workflow_ops/run_lock.hpp)."""
    name = f"drovek:workflow:{run_id}"
    if not inner.acquire_lock(name, owner, ttl_ms=LOCK_TTL_MS):
        yield False
        return
    done = threading.Event()

    def renew():
        while not done.wait(LOCK_TTL_MS / 3000):
            try:
                inner.extend_lock(name, owner, ttl_ms=LOCK_TTL_MS)
            except Exception:  # noqa: BLE001 - a store hiccup: the next renewal comes before the lock lapses
                continue

    renewer = OurThread(target=renew, name="drovek-workflow-lock", daemon=True)
    renewer.start()
    try:
        yield True
    finally:
        done.set()
        renewer.join()
        inner.release_lock(name, owner)


class DeferredSteps:
    """Moves the run-time steps of runs on."""

    def __init__(self, queue, owner):
        self._queue = queue
        self._owner = owner

    def advance(self, run_id, plan, nodes):
        """Settles the fan-outs whose children are all done, skips the steps a
        failure dooms and makes the jobs of the steps whose inputs are final;
        answers whether anything changed."""
        inner = self._queue._inner
        moved = False
        ready = []
        failing = any(node["status"] == "failed" for node in nodes.values())
        for name, step in plan.items():
            node = nodes.get(name)
            if node is None:
                continue
            if step["kind"] == "gate" and node["status"] == "waiting_approval" and failing:
                # A failure skips the steps that have not started, those
                # after the gate too: its decision could change nothing, and
                # the run would wait for it rather than fail. Only while it
                # still waits: a decision taken since this look stands.
                inner.skip_workflow_gate_while_waiting(run_id, name)
                moved = True
                continue
            if step["kind"] == "fan_out" and node["status"] == "running":
                children = [nodes[child] for child in children_of(nodes, name)]
                if not children or any(child["status"] == "pending" and child["job_id"] is None
                                       for child in children):
                    # Being expanded, or left half expanded by a tracker that died.
                    moved = self._finish_expansion(run_id, name, step) or moved
                elif all(child["status"] in TERMINAL_NODE_STATUSES for child in children):
                    # Of several trackers, the store lets one settle it.
                    moved = inner.check_fan_out_completion(run_id, name) is not None or moved
                continue
            if node["status"] != "pending" or node["job_id"] is not None:
                continue
            inputs = [nodes.get(before, {}).get("status") for before in step["after"]]
            if any(status in _DOOMED_NODE_STATUSES for status in inputs):
                inner.skip_workflow_node(run_id, name)
                moved = True
            elif all(status in _DONE_NODE_STATUSES for status in inputs):
                ready.append(name)
        if ready:
            moved = self._make_jobs(run_id, plan, ready) or moved
        return moved

    def _make_jobs(self, run_id, plan, names):
        with run_lock(self._queue._inner, run_id, self._owner) as held:
            if not held:
                return False
            run, listed = self._queue._inner.get_workflow_run_detail(run_id)
            if run.state != "running":
                return False
            nodes = {node.node_name: node for node in listed}
            names = [name for name in names if nodes[name].status == "pending" and nodes[name].job_id is None]
            # A tracker that stopped between storing a step's job and
            # stamping it left a job that names the step: that one is the
            # step's. Jobs are made once the step's inputs are final, so one
            # search reads only the jobs made since.
            made = [name for name in names if plan[name]["kind"] in ("step", "fan_in")]
            earlier = {}
            if made:
                earlier = self._earlier_jobs(run_id, min(_inputs_ended(run, plan[name], nodes) for name in made))
            for name in names:
                if name in made and name in earlier:
                    self._queue._inner._claim_workflow_node_job(run_id, name, earlier[name].id)
                else:
                    self._make_job(run_id, name, plan[name], nodes)
            return True

    def _make_job(self, run_id, name, step, nodes):
        inner = self._queue._inner
        if step["kind"] == "gate":
            # Its approval comes through the run's handle. Opened only from
            # pending, read under the lock: a tracker whose look predates
            # the approval must not put the gate back to waiting.
            inner.set_workflow_node_waiting_approval(run_id, name)
            return
        if step["kind"] == "fan_out":
            self._expand(run_id, name, step, nodes[step["over"]].job_id)
            return
        call = base64.b64decode(step["call"])
        if step["kind"] == "fan_in":
            args, kwargs = cloudpickle.loads(call)
            results = self._results([nodes[child].job_id for child in children_of(nodes, step["over"])])
            call = call_payload((results, *args), kwargs)
        inner.create_deferred_job(run_id, name, call, *_job_settings(step))

    def _expand(self, run_id, name, step, source_job_id, take_over=False):
        """One call per item of the source job's result; a result that cannot
        be split fails the fan-out."""
        args, kwargs = _call_arguments(step)
        # The source's job is read outside the refusals below: a store that
        # fails to answer fails this look, and the next one tries again.
        source = self._job(source_job_id)
        try:
            payloads = self._child_payloads(source, args, kwargs)
        except Exception as error:  # noqa: BLE001 - whatever the result's own iteration or pickling raises
            self._refuse_fan_out(run_id, name, step, error)
            return
        try:
            self._queue._inner.expand_fan_out(run_id, name, child_names(name, len(payloads)), payloads,
                                              *_job_settings(step), take_over=take_over)
        except ValueError as error:
            # More items than a fan-out takes is refused before anything is
            # written. An error once the parent is claimed fails the parent
            # there; one before it (a store error) is left to the next look.
            self._refuse_fan_out(run_id, name, step, error)

    def _refuse_fan_out(self, run_id, name, step, error):
        """A result that cannot be split: the step fails, and what follows it is skipped."""
        inner = self._queue._inner
        if inner.get_workflow_run_status(run_id).node_statuses()[name]["status"] not in ("pending", "running"):
            raise error
        inner.fail_workflow_node(run_id, name, f"fan-out over '{step['over']}': {type(error).__name__}: {error}")

    def _finish_expansion(self, run_id, name, step):
        """Under the run's lock, which a live expander holds: a fan-out whose
        expander died after claiming it. Without children it is expanded
        anew (none of its calls was stored, since the children are stored
        before their jobs); a child without its job stamped takes the job
        that names it, reported by the next look once finished, or a new
        job when its expander died before enqueuing."""
        inner = self._queue._inner
        with run_lock(self._queue._inner, run_id, self._owner) as held:
            if not held:
                return False
            run, listed = inner.get_workflow_run_detail(run_id)
            nodes = {node.node_name: node for node in listed}
            if run.state != "running" or nodes[name].status != "running":
                return False
            children = children_of(nodes, name)
            if not children:
                self._expand(run_id, name, step, nodes[step["over"]].job_id, take_over=True)
                return True
            unstamped = [child for child in children if nodes[child].status == "pending" and nodes[child].job_id is None]
            if not unstamped:
                return False
            # The calls' jobs are made once the fan-out is claimed, which
            # stamped its start.
            started = nodes[name].started_at if nodes[name].started_at is not None else run.created_at
            jobs = self._earlier_jobs(run_id, started)
            for child in unstamped:
                if child in jobs:
                    inner._claim_workflow_node_job(run_id, child, jobs[child].id)
            missing = [child for child in unstamped if child not in jobs]
            if missing:
                payloads = self._child_payloads(self._job(nodes[step["over"]].job_id), *_call_arguments(step))
                for child in missing:
                    index = int(child[len(name) + 1:-1])
                    inner.create_deferred_job(run_id, child, payloads[index], *_job_settings(step))
            return True

    def _earlier_jobs(self, run_id, since):
        """{node name: job} of the jobs that name a node of the run in their
        metadata and were created at ``since`` (ms) or after, less the clock
        slack; the one made first, should a node have several. The search
        goes by the creation index alone: it reads the jobs made since,
        never the whole history."""
        found = {}
        for listed in jobs_with_metadata(self._queue._inner, run_id, since - CLOCK_SLACK_MS):
            owner = _job_owner(listed.metadata)
            # Listed newest first: the first made is the last kept.
            if owner is not None and owner[0] == run_id:
                found[owner[1]] = listed
        return found

    def _child_payloads(self, source, args, kwargs):
        """One call's payload per item of the source job's result."""
        return [call_payload((item, *args), kwargs) for item in list(self._queue._result_of(source))]

    def _job(self, job_id):
        return self._queue._inner.get_job(job_id) if job_id is not None else None

    def _results(self, job_ids):
        """The return value of each job (None for a missing id), the jobs read together."""
        known = [job_id for job_id in job_ids if job_id is not None]
        jobs = dict(zip(known, self._queue._inner._get_jobs(known)))
        return [self._queue._result_of(jobs.get(job_id)) for job_id in job_ids]


def paged(read):
    """Every item of the pages ``read(after)`` answers as ``(items, next
    cursor)``, from the first (``after`` None) to one without a next cursor."""
    cursor = None
    while True:
        items, cursor = read(cursor)
        yield from items
        if cursor is None:
            return


def jobs_with_metadata(inner, like, created_after=None):
    """Every job whose metadata holds the text ``like`` (created at or after
    ``created_after``, when given), read a page at a time."""
    return paged(lambda after: inner.list_jobs_filtered_after(metadata_like=like, created_after=created_after,
                                                              limit=_PAGE, after=after))


def _job_owner(metadata):
    """(run id, node name) of a workflow step's job, from its metadata; None
    for any other job."""
    try:
        named = json.loads(metadata) if metadata else None
    except ValueError:
        return None
    if not isinstance(named, dict):
        return None
    run_id, node_name = named.get("workflow_run_id"), named.get("workflow_node_name")
    return (run_id, node_name) if isinstance(run_id, str) and isinstance(node_name, str) else None


def child_names(parent, count):
    """The names the engine gives a fan-out's calls; no step may take one."""
    return [f"{parent}[{index}]" for index in range(count)]


def children_of(nodes, parent):
    """The names of a fan-out's children in item order."""
    names = []
    while f"{parent}[{len(names)}]" in nodes:
        names.append(f"{parent}[{len(names)}]")
    return names


def _inputs_ended(run, step, nodes):
    """When the last of the step's inputs ended, as far as the nodes tell
    (else when the run was made): no job of the step is made before."""
    ended = [nodes[before].completed_at for before in step["after"] if nodes[before].completed_at is not None]
    return max(ended, default=run.created_at)


def _call_arguments(step):
    """The (args, kwargs) the step's call was declared with."""
    return cloudpickle.loads(base64.b64decode(step["call"]))


def _job_settings(step):
    job = step["job"]
    return job["task"], job["queue"], job["max_retries"], job["timeout_ms"], job["priority"]
