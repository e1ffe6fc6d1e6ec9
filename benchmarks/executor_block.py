"""The remote executor block: no-op jobs sent by the scheduler endpoint of
the executor tests to an executor process with 4 slots, against the same
number run by a local prefork pool of 4 children from an SQLite store."""

import collections
import os
import sys
import time

import measures
from apps import DrovekExecutorSide, DrovekPreforkSide
from worker_process import WorkerFailed, WorkerProcess

HERE = os.path.dirname(os.path.abspath(__file__))
# The endpoint is the one the tests use, not a copy of it.
sys.path.append(os.path.join(os.path.dirname(HERE), "tests", "python"))
from scheduler_endpoint import SchedulerEndpoint  # noqa: E402

SLOTS = 4
# Jobs the endpoint keeps sent and unanswered: as many as the executor
# holds waiting for its children. More only come back declined as
# saturated (a window of three times the slots had some 40% of its jobs
# declined, and was no faster).
OUTSTANDING = 2 * SLOTS
# The failure text of a job the executor declines because it holds as many
# waiting jobs as it has room for. The window above stays within that room,
# but a declined job is the endpoint's to send again whatever its window.
SATURATED = ": the executor pool is saturated"
TASK = DrovekExecutorSide.tasks[0]
# The executor is within this factor of the local pool's rate.
AT_MOST = 1.5


def drive(endpoint, count, timeout):
    """Sends `count` jobs, keeping OUTSTANDING of them unanswered, until
    each has succeeded: the instant of the last success and how many jobs
    were declined and sent again."""
    deadline = time.monotonic() + timeout
    unsent = collections.deque(f"job-{n}" for n in range(count))
    outstanding = succeeded = declined = seen = 0
    while succeeded < count:
        while unsent and outstanding < OUTSTANDING:
            endpoint.send_job(TASK, job_id=unsent.popleft())
            outstanding += 1
        frames = endpoint.wait_frames_past(seen, deadline - time.monotonic())
        if not frames:
            raise RuntimeError(f"the executor closed the connection after {succeeded} of {count} jobs")
        seen += len(frames)
        for frame in frames:
            if frame.type == "success":
                succeeded += 1
            elif frame.type == "failure" and frame.header["should_retry"] and frame.header["error"].endswith(SATURATED):
                unsent.appendleft(frame.header["job_id"])
                declined += 1
            elif frame.type in ("failure", "cancelled"):
                raise RuntimeError(f"the executor answered {frame.header}")
            else:
                continue
            outstanding -= 1
    return time.monotonic(), declined


def remote_executor(db_path, count, timeout):
    """Jobs per second from the executor process starting (its children
    not yet started, as a worker's) to the last success at the endpoint."""
    endpoint = SchedulerEndpoint("unix")
    try:
        worker = WorkerProcess(DrovekExecutorSide.name, db_path, {"address": endpoint.address, "slots": SLOTS})
        try:
            if endpoint.wait_hello(60) is None:
                raise WorkerFailed("the executor did not attach")
            finished, declined = drive(endpoint, count, timeout)
            peak_kib = worker.stop()
        finally:
            worker.kill()
    finally:
        endpoint.close()
    seconds = finished - worker.ready_at
    return {"jobs_per_sec": count / seconds, "seconds": seconds, "declined": declined, "peak_rss_mib": peak_kib / 1024}


class ExecutorBlock:
    def __init__(self, bench):
        self.bench = bench
        self.p = bench.p

    def run(self):
        p, bench = self.p, self.bench
        for _ in range(p["repeats"]):
            outcome = remote_executor(bench.db("executor"), p["executor_jobs"], p["end_to_end_timeout"])
            bench.record("executor_noop", DrovekExecutorSide.name, outcome)
            outcome = measures.end_to_end(DrovekPreforkSide, bench.db("executor-local"), p["executor_jobs"],
                                          {"workers": SLOTS}, p["end_to_end_timeout"], task="counted_noop")
            bench.record("executor_noop", DrovekPreforkSide.name, outcome)

    def results(self):
        rate = {side.name: self.bench.median("executor_noop", side.name, "jobs_per_sec")
                for side in (DrovekExecutorSide, DrovekPreforkSide)}
        ratio = rate[DrovekPreforkSide.name] / rate[DrovekExecutorSide.name]
        return {
            "rows": {"noop": rate},
            "jobs": self.p["executor_jobs"],
            "declined": [run["declined"] for run in self.bench.runs["executor_noop"][DrovekExecutorSide.name]],
            "targets": [{"goal": "local prefork pool / remote executor, no-op jobs", "ratio": ratio,
                         "at_most": AT_MOST, "met": ratio <= AT_MOST}],
            "settings_note": (
                f"Remote executor: {SLOTS} slots attached over a Unix socket to the tests' scheduler endpoint in "
                f"the harness, which keeps {OUTSTANDING} jobs unanswered and sends a declined one again; local: "
                f"a worker's prefork pool of {SLOTS} children on an SQLite file. Both from the process starting "
                f"(children not yet started) to the last job answered (executor) or stored (local); "
                f"medians of {self.p['repeats']} run(s) of {self.p['executor_jobs']:,} jobs."
            ),
        }
