"""The README's "Using drovek" section, run as written: the task module is
written to a directory of its own, every Python block runs there in turn,
and every command starts a real worker on it.

Only the PostgreSQL and Redis blocks are changed before they run: they open
the test servers, in a schema or a database of their own.
"""

import asyncio
import contextlib
import io
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import pg_schema_scope, redis_database_scope
from scheduler_endpoint import SchedulerEndpoint
from test_worker_support import DEADLINE_SECONDS, child_env, reaped, wait_until

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def blocks_of(heading):
    """The fenced blocks of a section, as (language, text), in order."""
    text = open(README).read()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, flags=re.MULTILINE | re.DOTALL)


class Readme:
    def __init__(self, directory):
        self.directory = directory
        blocks = blocks_of("Using drovek")
        self.module = next(text for language, text in blocks if text.startswith("# tasks.py\n"))
        self.code = [text for language, text in blocks if language == "python" and text is not self.module]
        self.commands = [text.strip() for language, text in blocks if language == "sh"]
        self.operating = [text for language, text in blocks_of("Operating a queue") if language == "python"]
        self.namespace = {}

    def run(self, index, blocks=None):
        """Runs the Python block `index` (of "Using drovek", or of `blocks`)
        where the task module lives; what it printed."""
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile((blocks or self.code)[index], f"README block {index}", "exec"), self.namespace)
        return printed.getvalue().splitlines()

    def operate(self, index):
        return self.run(index, self.operating)

    @contextlib.contextmanager
    def worker(self, command):
        arguments = command.split()
        assert arguments[:3] == ["python", "-m", "drovek"], command
        process = subprocess.Popen([sys.executable, "-P", *arguments[1:]], cwd=self.directory, env=child_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with reaped([process]):
            try:
                yield process
            finally:
                process.send_signal(signal.SIGTERM)
                output, _ = process.communicate(timeout=DEADLINE_SECONDS)
        assert process.returncode == 0, output


@pytest.fixture
def readme(tmp_path, monkeypatch):
    readme = Readme(str(tmp_path))
    (tmp_path / "tasks.py").write_text(readme.module)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in [name for name in sys.modules if name == "tasks"]:
        monkeypatch.delitem(sys.modules, name)
    return readme


def status_of(queue, job):
    return queue.get_job(job.id).status


def test_the_usage_section_runs_as_written(readme):
    assert len(readme.code) == 12 and len(readme.commands) == 2
    assert readme.run(0) == ["pending"]
    namespace = readme.namespace
    queue, job = namespace["queue"], namespace["job"]

    with readme.worker(readme.commands[0]):
        wait_until(lambda: status_of(queue, job) == "complete", "the first job to run")
        assert readme.run(1) == ["complete", "5"]
        readme.run(2)
        for later in (namespace["first"], namespace["then"]):
            wait_until(lambda: status_of(queue, later) == "complete", "the dependent jobs to run")
        assert queue.result(namespace["then"].id) == 4

        readme.run(5)  # a schedule: registered, not waited for
        assert [task["name"] for task in queue.list_periodic()] == ["nightly-receipts"]
        readme.run(6)
        [delivery] = namespace["deliveries"]
        wait_until(lambda: status_of(queue, delivery) == "complete", "the published message's job to run")
        assert readme.run(7) == ["completed"]
        assert readme.run(8) == ["completed"]
        [gathered] = [node for node in queue.get_workflow_run_detail(namespace["run"].run_id)[1]
                      if node.node_name == "sum"]
        assert queue.result(gathered.job_id) == 60

    # The children import the module the command names, and run its tasks.
    with readme.worker(readme.commands[1]):
        job = sys.modules["tasks"].ping.delay("db")
        wait_until(lambda: status_of(queue, job) == "complete", "a coroutine task to run in a child")
        assert queue.result(job.id) == "db answered"

    # A worker on a thread, stopped once it has started.
    readme.run(10)
    assert not readme.namespace["worker"].is_alive()


def test_the_lifespan_block_ends_the_running_jobs_before_the_application(readme):
    readme.run(11)
    queue, lifespan = readme.namespace["queue"], readme.namespace["lifespan"]

    @queue.task(name="slow")
    def slow(seconds):
        time.sleep(seconds)
        return "slept"

    async def serve():
        async with lifespan(None):
            job = slow.delay(1)
            end = time.monotonic() + DEADLINE_SECONDS
            while queue.get_job(job.id).status != "running":
                assert time.monotonic() < end, "the job did not start"
                await asyncio.sleep(0.02)
        return job

    job = asyncio.run(serve())
    # The shutdown hook returned only once the job had ended, its outcome
    # stored, and its worker had left.
    stored = queue.get_job(job.id)
    assert (stored.status, stored.retry_count, queue.result(job.id)) == ("complete", 0, "slept")
    assert queue.list_workers() == []


def test_the_asyncio_block_enqueues_from_coroutines(readme):
    assert readme.run(9) == ["100 pending"]
    assert readme.namespace["queue"].stats()["pending"] == 100


def test_the_postgresql_block_opens_a_queue_there(readme):
    with pg_schema_scope() as (url, schema):
        block = readme.code[3]
        assert "db_url=" in block and 'schema="drovek"' in block
        block = re.sub(r'db_url="[^"]*"', f'db_url="{url}"', block).replace('schema="drovek"', f'schema="{schema}"')
        namespace = {}
        exec(compile(block, "README PostgreSQL block", "exec"), namespace)
        assert namespace["queue"].is_migrated()
        del namespace


def test_the_redis_block_opens_a_queue_there(readme):
    with redis_database_scope() as url:
        block = readme.code[4]
        assert 'db_url="redis://' in block
        namespace = {}
        exec(compile(re.sub(r'db_url="[^"]*"', f'db_url="{url}"', block), "README Redis block", "exec"), namespace)
        queue = namespace["queue"]
        assert queue.enqueue("t", b"", queue="q").status == "pending"
        assert queue.stats()["pending"] == 1
        del namespace, queue


def test_the_operating_section_runs_as_written(readme, tmp_path):
    assert len(readme.operating) == 12
    from tasks import add, queue

    # Before any worker: the listing shows the one pending job.
    waiting = add.delay(1, 2)
    assert readme.operate(0) == [f"{waiting.id} tasks.add {queue.get_job(waiting.id).created_at}"]
    assert readme.namespace["counts"]["pending"] == 1

    with readme.worker("python -m drovek worker tasks:queue") as worker:
        wait_until(lambda: status_of(queue, waiting) == "complete", "the first job to run")
        doomed = add.enqueue(args=("a", 1), max_retries=0)
        wait_until(lambda: status_of(queue, doomed) == "dead", "the failing job to be dead-lettered")
        [entry] = queue.dead_letters()
        assert readme.operate(1) == [
            f"{entry['id']} tasks.add TypeError: can only concatenate str (not \"int\") to str"]
        retried = readme.namespace["new_job_id"]
        assert retried != doomed.id and queue.get_job(retried).task_name == "tasks.add"

        # A pause reaches the running worker within about a second; the
        # resume lets the job that waited run.
        assert readme.operate(2) == ["['default']"]
        time.sleep(1.5)
        held = add.delay(5, 5)
        time.sleep(2)
        assert status_of(queue, held) == "pending"
        readme.operate(3)
        wait_until(lambda: status_of(queue, held) == "complete", "the job after the resume")

        [line] = readme.operate(4)
        assert line.endswith(f" {worker.pid} active")

        readme.operate(5)
        wait_until(lambda: status_of(queue, readme.namespace["job"]) == "complete", "the report to run")
        assert readme.operate(6) == ["100", "3 pages, attempt 1"]

        # The approval comes from a process that knows only the run's id, and
        # starts before the gate waits: the block itself waits for it.
        queue.pause_queue("default")
        time.sleep(1.5)  # the worker sees a pause within about a second
        readme.operate(7)
        run_id = readme.namespace["run_id"]
        other = subprocess.Popen([sys.executable, "-c", f"run_id = {run_id!r}\n" + readme.operating[8]],
                                 cwd=str(tmp_path), env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        # Time for it to look at the gate while nothing runs the first step.
        time.sleep(3)
        queue.resume_queue("default")
        output, errors = other.communicate(timeout=DEADLINE_SECONDS)
        assert (other.returncode, output) == (0, "42\n"), errors
        wait_until(lambda: queue.get_workflow_run_status(run_id).state == "completed", "the approved run to end")

        changed = queue.workflow("payout")
        changed.step("amount", add, 40, 3)
        with pytest.raises(RuntimeError, match="workflow definition already exists: payout v1"):
            changed.submit()
        readme.operate(9)
        second = readme.namespace["run_id"]
        assert second != run_id
        wait_until(lambda: queue.get_workflow_run_status(second).state == "completed", "the second version's run")

    # Retention: the windows given, and none for what was left out.
    assert readme.operate(11) == ["259200000 None"]

    # The executor block, attached to an endpoint of the tests.
    endpoint = SchedulerEndpoint("unix", token="sesame")
    try:
        block = readme.operating[10]
        assert 'token="a long random secret"' in block
        block = block.replace("unix:/run/drovek/scheduler.sock", endpoint.address).replace(
            "a long random secret", "sesame")
        attached = threading.Thread(target=exec, args=(compile(block, "README executor block", "exec"), {}),
                                    daemon=True)
        attached.start()
        assert endpoint.wait_hello(DEADLINE_SECONDS)["tasks"] == ["tasks.add"]
        job_id = endpoint.send_job("tasks.add", (2, 3))
        [outcome] = endpoint.wait_outcomes([job_id], DEADLINE_SECONDS).values()
        assert outcome.type == "success" and pickle.loads(outcome.payload) == 5
        endpoint.send_shutdown()
        attached.join(DEADLINE_SECONDS)
        assert not attached.is_alive()
    finally:
        endpoint.close()
