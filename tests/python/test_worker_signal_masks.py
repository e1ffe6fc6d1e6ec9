"""Which threads of a worker process take the signals sent to the process.

The kernel hands a signal sent to the whole process (Ctrl-C, a service
manager's stop) to any of its threads that does not block it, and Python
answers it on the main thread only: taken by another thread, it leaves a
main thread asleep in a call asleep, and the process running on. So in a
process that runs a worker on a thread, every thread of ours and the thread
parked in run_worker block SIGINT and SIGTERM, while the main thread and a
thread that runs a task keep them as the application has them, and a
process a task starts gets the mask a plain program's would.
"""

import json
import subprocess
import sys

import pytest

from test_worker_support import DEADLINE_SECONDS, child_env

PROGRAM = """
import asyncio, json, logging, os, subprocess, sys, threading, time
import drovek

STOPS = {"SIGINT": 2, "SIGTERM": 15}


def blocked(mask_line):
    mask = int(mask_line.split()[1], 16)
    return sorted(name for name, number in STOPS.items() if mask >> (number - 1) & 1)


def thread_blocks(thread_id):
    with open(f"/proc/self/task/{thread_id}/status") as status:
        return blocked(next(line for line in status if line.startswith("SigBlk:")))


def look():
    # What each thread blocks, which one runs this, and a child's own mask.
    child = subprocess.run(["grep", "SigBlk:", "/proc/self/status"], capture_output=True, text=True, check=True)
    return {"pid": os.getpid(), "runs_on": threading.get_native_id(), "child": blocked(child.stdout),
            "threads": {thread_id: thread_blocks(thread_id) for thread_id in os.listdir("/proc/self/task")}}


queue = drovek.Queue(**json.loads(os.environ["APP_STORE"]), namespace="masks", workers=2,
                     scheduler_poll_interval_ms=10)
TASKS = {"look": queue.task(name="look")(look)}


@queue.task(name="look_async")
async def look_async():
    await asyncio.sleep(0)
    return look()


TASKS["look_async"] = look_async


# What the thread that hands each of the worker's records to the
# application's handlers blocks.
class MasksSeen(logging.Handler):

    def __init__(self):
        super().__init__()
        self.seen = set()

    def emit(self, record):
        self.seen.add(tuple(thread_blocks(threading.get_native_id())))


def run_worker(pool, seen):
    seen["worker_thread"] = threading.get_native_id()
    queue.run_worker(**({"pool": "prefork", "app_path": "app:queue"} if pool == "prefork" else {}))


if __name__ == "__main__":
    pool, task = sys.argv[1:]
    job = TASKS[task].delay()
    seen = {"main": os.getpid()}
    handler = MasksSeen()
    logging.getLogger("drovek").addHandler(handler)
    logging.getLogger("drovek").setLevel(logging.INFO)
    threading.Thread(target=run_worker, args=(pool, seen)).start()
    deadline = time.monotonic() + %(deadline)s
    while queue.get_job(job.id).status != "complete" and time.monotonic() < deadline:
        time.sleep(0.05)
    found = queue.get_job(job.id)
    seen.update(status=found.status, retries=found.retry_count, result=queue.result(job.id),
                handlers=sorted(handler.seen))
    print(json.dumps(seen), flush=True)
    queue.request_shutdown()
""" % {"deadline": DEADLINE_SECONDS}


@pytest.mark.parametrize(("pool", "task"), [("threads", "look"), ("threads", "look_async"), ("prefork", "look")])
def test_only_the_applications_threads_take_the_processs_stop_signals(store, tmp_path, pool, task):
    (tmp_path / "app.py").write_text(PROGRAM)
    # Run as a script, so that its directory is on the path of the prefork
    # children that import it.
    process = subprocess.run([sys.executable, "app.py", pool, task], cwd=str(tmp_path), capture_output=True,
                             text=True, env=child_env() | {"APP_STORE": store.to_json()},
                             timeout=3 * DEADLINE_SECONDS)
    assert process.returncode == 0, process.stderr
    seen = json.loads(process.stdout)
    assert (seen["status"], seen["retries"]) == ("complete", 0), process.stderr
    # The log handlers are the application's code, whichever thread runs
    # them: the worker's own record that it started among them.
    assert seen["handlers"] == [[]], seen
    found = seen["result"]
    threads = {int(thread_id): blocked for thread_id, blocked in found["threads"].items()}
    # The thread the task runs on, and a process it starts, as the
    # application has them; in a prefork child, its main thread.
    assert (threads[found["runs_on"]], found["child"]) == ([], []), found
    keep = {found["runs_on"], found["pid"]}
    if pool != "prefork":
        assert (threads[seen["main"]], threads[seen["worker_thread"]]) == ([], ["SIGINT", "SIGTERM"]), found
    others = {thread_id: blocked for thread_id, blocked in threads.items() if thread_id not in keep}
    assert others and all(blocked == ["SIGINT", "SIGTERM"] for blocked in others.values()), found
