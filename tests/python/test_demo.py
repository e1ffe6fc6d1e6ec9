"""The demo that the README's first command runs: its jobs end as it says,
and it leaves no temporary folder behind."""

import os
import pathlib
import subprocess
import sys

from test_worker_support import DEADLINE_SECONDS, child_env

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_the_demo_runs_its_jobs_and_removes_its_folder(tmp_path):
    env = child_env() | {"TMPDIR": str(tmp_path)}
    finished = subprocess.run([sys.executable, "-P", str(EXAMPLES / "demo.py")], cwd=str(EXAMPLES), env=env,
                              capture_output=True, text=True, timeout=4 * DEADLINE_SECONDS)
    assert finished.returncode == 0, finished.stderr
    lines = finished.stdout.splitlines()
    results = lines[lines.index("results:") + 1:]
    assert [line.split() for line in results] == [
        ["add", "complete", "->", "5"],
        ["add", "complete", "->", "42"],
        ["greet", "complete", "->", "'hello,", "drovek'"],
        ["flaky", "dead", "->", "RuntimeError:", "the", "service", "is", "down"],
        ["worker", "stopped"],
    ]
    assert os.listdir(tmp_path) == []
