"""The README's "Using drovek" section, run as written: the task module is
written to a directory of its own, every Python block runs there in turn,
and every command starts a real worker on it.

Only the PostgreSQL and Redis blocks are changed before they run: they open
the test servers, in a schema or a database of their own.
"""

import contextlib
import io
import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import pg_schema_scope, redis_database_scope
from test_worker_support import DEADLINE_SECONDS, child_env, reaped, wait_until

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def usage_blocks():
    """The fenced blocks of the section, as (language, text), in order."""
    text = open(README).read()
    section = text.split("\n## Using drovek\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, flags=re.MULTILINE | re.DOTALL)


class Readme:
    def __init__(self, directory):
        self.directory = directory
        blocks = usage_blocks()
        self.module = next(text for language, text in blocks if text.startswith("# tasks.py\n"))
        self.code = [text for language, text in blocks if language == "python" and text is not self.module]
        self.commands = [text.strip() for language, text in blocks if language == "sh"]
        self.namespace = {}

    def run(self, index):
        """Runs the Python block `index` where the task module lives; what it printed."""
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(self.code[index], f"README block {index}", "exec"), self.namespace)
        return printed.getvalue().splitlines()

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
    assert len(readme.code) == 9 and len(readme.commands) == 2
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
