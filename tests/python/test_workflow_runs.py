"""Workflows built with queue.workflow, submitted, and run to their end by real
workers whose trackers report each step's outcome."""

import contextlib
import hashlib
import threading
import time

import pytest

from drovek.workflow_tracker import TICK_SECONDS
from test_worker_support import DEADLINE_SECONDS, new_queue, running_worker, wait_for_status, wait_until


def node_statuses(queue, run_id):
    return {name: node["status"] for name, node in queue.get_workflow_run_status(run_id).node_statuses().items()}


def test_a_diamond_runs_in_order_and_every_query_agrees(store):
    queue = new_queue(store)
    started = []

    @queue.task()
    def step(name, value, scale=1):
        started.append(name)
        return value * scale

    flow = queue.workflow("diamond")
    flow.step("a", step, "a", 1)
    flow.step("b", step, "b", 2, scale=10, after="a")
    flow.step("c", "test_workflow_runs.test_a_diamond_runs_in_order_and_every_query_agrees.<locals>.step", "c", 3,
              after=["a"])
    flow.step("d", step, "d", 4, after=["b", "c"])
    flow.step("e", step, "e", 5, after=["d"])
    with running_worker(queue):
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == "completed"

    assert started[0] == "a" and set(started[1:3]) == {"b", "c"} and started[3:] == ["d", "e"]
    assert handle.status() == "completed"
    status = queue.get_workflow_run_status(handle.run_id)
    assert (status.state, status.error) == ("completed", None) and status.completed_at is not None
    assert [run.id for run in queue.list_workflow_runs(state="completed")] == [handle.run_id]
    assert queue.list_workflow_runs(state="running") == []
    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    assert run.state == "completed" and {node.node_name: node.status for node in nodes} == dict.fromkeys("abcde",
                                                                                                       "completed")
    # Each node carries the digest of its own job's result.
    jobs = {name: node["job_id"] for name, node in status.node_statuses().items()}
    assert {name: queue.result(job) for name, job in jobs.items()} == {"a": 1, "b": 20, "c": 3, "d": 4, "e": 5}
    hashes = {name: digest for name, _, digest in queue._inner.get_base_run_node_data(handle.run_id)}
    assert hashes == {name: hashlib.sha256(bytes(queue.get_job(job).result_bytes)).hexdigest()
                      for name, job in jobs.items()}


def test_a_failing_step_skips_its_dependents_and_fails_the_run(store):
    queue = new_queue(store)
    ran = []

    @queue.task(max_retries=0)
    def step(name):
        ran.append(name)
        if name == "b":
            raise ValueError("b broke")

    flow = queue.workflow("chain")
    flow.step("a", step, "a")
    flow.step("b", step, "b", after="a")
    flow.step("c", step, "c", after="b")
    flow.step("d", step, "d", after="c")
    with running_worker(queue):
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == "failed"

    assert ran == ["a", "b"]
    status = queue.get_workflow_run_status(handle.run_id)
    nodes = status.node_statuses()
    assert {name: node["status"] for name, node in nodes.items()} == {"a": "completed", "b": "failed",
                                                                     "c": "skipped", "d": "skipped"}
    assert "b broke" in nodes["b"]["error"] and "b broke" in status.error
    assert {queue.get_job(nodes[name]["job_id"]).status for name in "cd"} == {"cancelled"}


@pytest.mark.parametrize("failing, final", [(None, "completed"), ("c", "failed")])
def test_two_workers_finishing_the_last_siblings_at_once_leave_one_final_state(store, failing, final):
    # Two queues on one store, each with its own worker and tracker. The
    # siblings run side by side on the first (the only one that serves their
    # queue) and hold each other up, so that both finish together.
    queues = [new_queue(store, workers=2), new_queue(store, workers=1)]
    together = threading.Barrier(2, timeout=DEADLINE_SECONDS)
    for queue in queues:

        @queue.task("first", max_retries=0)
        def first():
            pass

        @queue.task("sibling", max_retries=0, queue="siblings")
        def sibling(name):
            together.wait()
            if name == failing:
                raise RuntimeError(f"{name} broke")

    flow = queues[0].workflow("siblings")
    flow.step("a", "first")
    flow.step("b", "sibling", "b", after="a")
    flow.step("c", "sibling", "c", after="a")
    with contextlib.ExitStack() as workers:
        workers.enter_context(running_worker(queues[0], queues=["default", "siblings"]))
        workers.enter_context(running_worker(queues[1], queues=["default"]))
        handle = flow.submit()
        assert handle.wait(timeout=DEADLINE_SECONDS) == final
        first = queues[1].get_workflow_run_status(handle.run_id)
        # Both trackers have looked again by now; neither changes a finished run.
        time.sleep(3 * TICK_SECONDS)
        again = queues[0].get_workflow_run_status(handle.run_id)

    # A run's end is written with its final state: none is seen without it.
    assert first.completed_at is not None
    assert (again.state, again.completed_at, again.error) == (first.state, first.completed_at, first.error)
    expected = {"a": "completed", "b": "completed", "c": "failed" if failing else "completed"}
    assert node_statuses(queues[0], handle.run_id) == expected
    assert queues[0].list_workflow_runs(state="running") == []


@pytest.mark.parametrize("outcome", ["completed", "failed"])
def test_cancelling_mid_run_skips_the_steps_not_started_and_records_the_one_running(store, outcome):
    queue = new_queue(store)
    running, release = threading.Event(), threading.Event()
    ran = []

    @queue.task(max_retries=0)
    def step(name):
        ran.append(name)
        if name == "b":
            running.set()
            release.wait(DEADLINE_SECONDS)
            if outcome == "failed":
                raise RuntimeError("b broke")
        return name

    flow = queue.workflow("cancelled")
    flow.step("a", step, "a")
    flow.step("b", step, "b", after="a")
    flow.step("c", step, "c", after="b")
    with running_worker(queue):
        handle = flow.submit()
        assert running.wait(DEADLINE_SECONDS)
        wait_until(lambda: node_statuses(queue, handle.run_id)["a"] == "completed", "a's outcome to be recorded")
        jobs = {name: node["job_id"] for name, node in queue.get_workflow_run_status(handle.run_id)
                .node_statuses().items()}
        queue.cancel_workflow_run(handle.run_id)
        assert node_statuses(queue, handle.run_id) == {"a": "completed", "b": "pending", "c": "skipped"}
        release.set()
        # b keeps what it really did, once its job has ended.
        wait_until(lambda: node_statuses(queue, handle.run_id)["b"] != "pending", "b's outcome to be recorded")
        assert handle.wait(timeout=0) == "cancelled"
        # Then nothing is left for a tracker to look at.
        wait_until(lambda: queue._inner._list_watched_workflow_runs() == ([], None), "the run to leave the watch")

    run, nodes = queue.get_workflow_run_detail(handle.run_id)
    nodes = {node.node_name: node for node in nodes}
    assert {name: node.status for name, node in nodes.items()} == {"a": "completed", "b": outcome, "c": "skipped"}
    assert (nodes["b"].error or "").endswith("RuntimeError: b broke") == (outcome == "failed")
    if outcome == "completed":
        assert nodes["b"].result_hash == hashlib.sha256(queue._inner.get_job(jobs["b"]).result_bytes).hexdigest()
    assert {name: queue.get_job(job_id).status for name, job_id in jobs.items()} == \
        {"a": "complete", "b": "complete" if outcome == "completed" else "dead", "c": "cancelled"}
    assert sorted(ran) == ["a", "b"]


def test_a_resubmission_runs_only_the_steps_not_cached(store):
    queue = new_queue(store)
    ran = []
    broken = {"b"}

    @queue.task(max_retries=0)
    def step(name):
        ran.append(name)
        if name in broken:
            raise ValueError(f"{name} broke")
        return name

    def chain():
        flow = queue.workflow("cached")
        flow.step("a", step, "a")
        flow.step("side", step, "side")
        flow.step("b", step, "b", after=["a", "side"])
        flow.step("c", step, "c", after="b")
        return flow

    with running_worker(queue):
        first = chain().submit()
        assert first.wait(timeout=DEADLINE_SECONDS) == "failed"
        assert sorted(ran) == ["a", "b", "side"]
        broken.clear()
        again = chain().submit(cached_from=first)
        assert again.wait(timeout=DEADLINE_SECONDS) == "completed"

    assert sorted(ran[3:]) == ["b", "c"]
    nodes = {name: (status, digest) for name, status, digest in queue._inner.get_base_run_node_data(again.run_id)}
    first_digests = {n: d for n, _, d in queue._inner.get_base_run_node_data(first.run_id)}
    assert nodes["a"] == ("cache_hit", first_digests["a"])
    assert {name: status for name, (status, _) in nodes.items()} == {"a": "cache_hit", "side": "cache_hit",
                                                                    "b": "completed", "c": "completed"}
