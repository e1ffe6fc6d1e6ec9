"""A schedule belongs to the namespace of the queue that registered it: only that namespace reaches it, its
workers alone fire it and its jobs carry it, and its name is refused to every other namespace."""

import subprocess
import sys
import time

import cloudpickle
import pytest

from drovek import _drovek
from test_worker_support import child_env, new_ledger, reaped, rows

SPACES = [None, "a", "b"]


def label(namespace):
    return namespace or "none"


def queue_of(store, namespace):
    options = dict(store.options)
    if namespace is not None:
        options["namespace"] = namespace
    return _drovek.PyQueue(**options)


def refusal(name):
    return (f"periodic task '{name}' is registered by a queue of another namespace: "
            "schedule names are unique in the store")


def test_each_namespace_lists_pauses_replaces_and_deletes_only_its_own(store):
    queues = {namespace: queue_of(store, namespace) for namespace in SPACES}
    for namespace, queue in queues.items():
        queue.register_periodic(f"own-{label(namespace)}", f"t-{label(namespace)}", "0 0 * * * *")
    for namespace, queue in queues.items():
        own = f"own-{label(namespace)}"
        assert [task["name"] for task in queue.list_periodic()] == [own]
        for other, other_queue in queues.items():
            if other == namespace:
                continue
            # Every call from another namespace finds nothing of the name, and changes nothing.
            for method in ("pause_periodic", "resume_periodic", "delete_periodic"):
                assert getattr(other_queue, method)(own) is False, (label(other), method)
            with pytest.raises(ValueError) as raised:
                other_queue.register_periodic(own, "intruder", "* * * * * *")
            assert str(raised.value) == refusal(own)
        [task] = queue.list_periodic()
        assert (task["task_name"], task["cron_expr"], task["enabled"]) == (f"t-{label(namespace)}", "0 0 * * * *",
                                                                           True)
    # The owner reaches its own: a pause, a replacement, a deletion, after which the name is free.
    queue = queues["a"]
    assert queue.pause_periodic("own-a") is True
    assert queue.list_periodic()[0]["enabled"] is False
    queue.register_periodic("own-a", "t-again", "0 30 * * * *")
    assert [(task["task_name"], task["enabled"]) for task in queue.list_periodic()] == [("t-again", True)]
    assert queue.delete_periodic("own-a") is True
    queues["b"].register_periodic("own-a", "t-b", "0 0 * * * *")
    assert sorted(task["name"] for task in queues["b"].list_periodic()) == ["own-a", "own-b"]
    assert queue.list_periodic() == []


_WORKER = """
import json, sqlite3, sys, threading, time
import drovek

options, namespace, ledger_path, stop_at = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
if namespace:
    options["namespace"] = namespace
queue = drovek.Queue(**options, workers=2)

# One task name in every namespace: a run fired by the wrong namespace's
# worker would run here with another namespace's arguments.
@queue.task(name="tick")
def tick(owner):
    ledger = sqlite3.connect(ledger_path, timeout=60)
    with ledger:
        ledger.execute("INSERT INTO ledger VALUES (?, ?, ?)", (drovek.current_job().id, namespace, owner))
    ledger.close()

# A task only this namespace's worker knows: anyone else's would fail it.
@queue.task(name="only-" + (namespace or "none"))
def only(owner):
    tick(owner)

# A stop asked for before run_worker has begun would be forgotten, and a
# loaded machine may take longer than the window to get there: the stop
# waits, past the window, for two runs of this namespace's own schedules,
# which only a worker that has begun makes.
def stop_in_time():
    threading.Event().wait(max(0.0, stop_at - time.time()))
    ledger = sqlite3.connect(ledger_path, timeout=60)
    while ledger.execute("SELECT COUNT(*) FROM ledger WHERE owner = ?", (namespace or "none",)).fetchone()[0] < 2:
        time.sleep(0.05)
    ledger.close()
    queue.request_shutdown()

threading.Thread(target=stop_in_time, daemon=True).start()
queue.run_worker(drain_timeout_secs=10)
"""


def test_worker_processes_fire_only_the_schedules_of_their_namespace(store, tmp_path):
    ledger_path = str(tmp_path / "ledger.db")
    new_ledger(ledger_path, columns="job_id TEXT NOT NULL, worker TEXT NOT NULL, owner TEXT NOT NULL")
    queues = {namespace: queue_of(store, namespace) for namespace in SPACES}
    for namespace, queue in queues.items():
        owner = label(namespace)
        call = cloudpickle.dumps(((owner,), {}))
        queue.register_periodic(f"every-second-{owner}", "tick", "* * * * * *", args=call)
        queue.register_periodic(f"only-{owner}", f"only-{owner}", "* * * * * *", args=call)

    stop_at = time.time() + 4.5
    workers = [
        subprocess.Popen([sys.executable, "-P", "-c", _WORKER, store.to_json(), namespace or "", ledger_path,
                          str(stop_at)], env=child_env(), cwd=str(tmp_path), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for namespace in SPACES
    ]
    with reaped(workers):
        for worker in workers:
            _, errors = worker.communicate(timeout=60)
            assert worker.returncode == 0, errors

    runs = rows(ledger_path, "SELECT job_id, worker, owner FROM ledger")
    # Every fire ran in a worker of the namespace that registered its schedule.
    assert all(worker == ("" if owner == "none" else owner) for _, worker, owner in runs), runs
    for owner in ("none", "a", "b"):
        assert sum(1 for _, _, who in runs if who == owner) >= 2, (owner, runs)
    # No job ran twice.
    assert len({job_id for job_id, _, _ in runs}) == len(runs)

    ran = {job_id for job_id, _, _ in runs}
    jobs = [job for task in ("tick", "only-none", "only-a", "only-b")
            for job in queues[None].list_jobs(task_name=task, limit=10_000)]
    assert jobs
    for job in jobs:
        owner = job.unique_key.split(":")[1].rsplit("-", 1)[1]
        # Each job was made in its schedule's namespace, one per run, and ended in its worker, or still
        # waits for it at the shutdown; none failed for a task its worker does not know.
        assert label(job.namespace) == owner, (job.unique_key, job.namespace)
        assert job.status in {"complete", "pending"}, (job.unique_key, job.status, job.error)
        assert (job.id in ran) == (job.status == "complete"), (job.unique_key, job.status)
    assert len({job.unique_key for job in jobs}) == len(jobs)

    # A name that a namespace holds stays its own.
    with pytest.raises(ValueError, match="another namespace"):
        queues["b"].register_periodic("every-second-a", "tick", "* * * * * *")
    assert [task["name"] for task in queues["b"].list_periodic() if task["name"] == "every-second-a"] == []
