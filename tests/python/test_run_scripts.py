"""The shell functions of the test command, run for real: a failed stage
still reports the time of each stage that ran and names those that did not
run, and the test servers it starts, also those whose start it gives up on,
end with it."""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
DEADLINE_SECONDS = 300

_STAGES = """
set -euo pipefail
source "$SCRIPTS/stages.sh"
stages_plan "fetching" "building" "testing"
trap 'status=$?; stages_report "$status" "stage times"' EXIT
stage "fetching"
sleep 1
stage "building"
[[ "$FAIL_IN" != building ]]
stage "testing"
[[ "$FAIL_IN" != testing ]]
"""


def run_bash(script, cwd, **env):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env={**os.environ, **env}, capture_output=True,
                          text=True, timeout=DEADLINE_SECONDS)


@pytest.mark.parametrize("fail_in, timed, not_run", [
    ("nowhere", ["fetching", "building", "testing"], []),
    ("building", ["fetching", "building"], ["testing"]),
    ("testing", ["fetching", "building", "testing"], []),
])
def test_the_stage_times_are_printed_however_the_run_ends(tmp_path, fail_in, timed, not_run):
    ran = run_bash(_STAGES, tmp_path, SCRIPTS=str(SCRIPTS), FAIL_IN=fail_in)
    report = ran.stdout.split("== stage times\n", 1)[1].splitlines()
    assert (ran.returncode == 0) == (fail_in == "nowhere"), ran.stderr
    assert [line.split(" s  ", 1)[1] for line in report if " s  " in line] == [*timed, "in all"]
    assert int(report[0].split()[0]) >= 1, report
    assert [line.split("not run: ", 1)[1] for line in report if "not run: " in line] == not_run
    assert [line.split("stopped in: ", 1)[1] for line in report if "stopped in: " in line] == (
        [] if fail_in == "nowhere" else [f"{fail_in} (exit status 1)"])


def processes_in(directory):
    """The processes whose working directory lies in `directory`: the
    servers started there (a server that ran with its files there works in
    them; one stopped before it got to them, in the shell's own)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and (cwd == directory or cwd.startswith(directory + os.sep)):
            found.append(int(entry))
    return found


@pytest.fixture
def checkout():
    """A folder the servers' files go under (its build/test-servers), which
    the postgres system user can reach when the test runs as root; any
    process left working there is killed at the end."""
    directory = os.path.realpath(tempfile.mkdtemp(prefix="drovek-scripts-"))
    os.chmod(directory, 0o755)
    try:
        yield directory
    finally:
        for pid in processes_in(directory):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(directory, ignore_errors=True)


_SERVICES = """
source "$SCRIPTS/services.sh"
mkdir -p "$TEST_SERVERS_DIR"
unset DROVEK_TEST_REDIS_URL DROVEK_TEST_POSTGRES_URL
_start_redis && redis-cli -u "$DROVEK_TEST_REDIS_URL" ping
echo "redis started: $?"
_start_postgres && psql "$DROVEK_TEST_POSTGRES_URL" -Atc 'SELECT 41 + 1'
echo "postgres started: $?"
test_servers_stop
"""


@pytest.mark.parametrize("wait_seconds, started", [("60", True), ("0", False)])
def test_no_server_the_run_starts_outlives_it(checkout, wait_seconds, started):
    if shutil.which("redis-server") is None or not list(pathlib.Path("/usr/lib/postgresql").glob("*/bin/postgres")):
        pytest.skip("redis-server or PostgreSQL is not installed")
    ran = run_bash(_SERVICES, checkout, SCRIPTS=str(SCRIPTS), DROVEK_TEST_SERVERS_WAIT=wait_seconds)
    status = "0" if started else "1"
    assert f"redis started: {status}" in ran.stdout and f"postgres started: {status}" in ran.stdout, \
        ran.stdout + ran.stderr
    if started:
        assert "PONG" in ran.stdout and "42" in ran.stdout.split(), ran.stdout
    else:
        # Each server was started (the shell made its log) and given up on.
        servers = pathlib.Path(checkout, "build", "test-servers")
        assert (servers / "redis" / "redis.log").exists() and (servers / "postgres" / "server.log").exists()
    assert processes_in(checkout) == []
    assert list(pathlib.Path(checkout, "build", "test-servers").glob("*.pid")) == []
