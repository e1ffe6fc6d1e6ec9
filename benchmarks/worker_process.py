"""The harness's handle on one worker process: start it, read what it
reports, stop it, and fail loudly when it does not behave."""

import json
import os
import select
import signal
import subprocess
import sys
import time

import probe

HERE = os.path.dirname(os.path.abspath(__file__))
STORAGE_STATS_ENV = "DROVEK_STORAGE_STATS"


class WorkerFailed(RuntimeError):
    pass


class WorkerProcess:
    def __init__(self, side, db_path, settings, expected=0, log_path=None):
        """`log_path`: a file for what the worker writes to stderr, for a run
        that has it log a line per job (else it goes to the harness's)."""
        self.side = side
        read_fd, write_fd = os.pipe()
        env = dict(os.environ, **{probe.REPORT_FD_ENV: str(write_fd), probe.EXPECTED_ENV: str(expected),
                                  probe.CALLS_FILE_ENV: f"{db_path}.calls"})
        # drovek's SQLite store appends its writer's account here when it
        # closes; the other sides have no file to put it beside.
        self.stats_path = f"{db_path}.storage-stats"
        if side == "drovek":
            env[STORAGE_STATS_ENV] = self.stats_path
        # A group of its own, so that a kill reaches the processes the
        # worker started too (RQ's pool leaves its workers running).
        log = open(log_path, "wb") if log_path else None
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "worker.py"), side, db_path, json.dumps(settings)],
            stdin=subprocess.PIPE,
            stderr=log,
            env=env,
            pass_fds=(write_fd,),
            process_group=0,
        )
        if log is not None:
            log.close()
        os.close(write_fd)
        self.reports = os.fdopen(read_fd, "rb", buffering=0)
        self.buffer = b""
        self.ready_at = self.expect("ready", timeout=60)["t"]

    def expect(self, event, timeout):
        """The next report, which must be `event`, within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.reports], [], [], left)[0]:
                self.kill()
                raise WorkerFailed(f"{self.side} worker: no '{event}' report within {timeout}s")
            chunk = self.reports.read(65536)
            if not chunk:
                self.process.wait()
                raise WorkerFailed(f"{self.side} worker exited (status {self.process.returncode}) before '{event}'")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        if message["event"] != event:
            self.kill()
            raise WorkerFailed(f"{self.side} worker reported {message} while '{event}' was awaited")
        return message

    def stop(self, timeout=30):
        """Stops the worker; returns its peak resident memory in KiB."""
        self.process.stdin.write(b"stop\n")
        self.process.stdin.flush()
        peak_kib = self.expect("peak_rss", timeout=10)["kib"]
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise WorkerFailed(f"{self.side} worker did not stop within {timeout}s") from None
        # huey's consumer exits through its signal handler with its own
        # status; every other worker must return cleanly.
        if not self.side.startswith("huey") and self.process.returncode != 0:
            raise WorkerFailed(f"{self.side} worker exited with status {self.process.returncode}")
        self.reports.close()
        return peak_kib

    def cpu_seconds(self):
        """The user and system CPU time the worker, all its threads, has
        used so far, as the kernel counts it."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            # The command name in parentheses may hold spaces. After it come
            # the state (field 3) and the rest in order, so utime (field 14)
            # and stime (15) sit at 11 and 12.
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def storage_stats(self):
        """The worker's writer account (drovek only): the line its store
        wrote when it closed."""
        with open(self.stats_path) as lines:
            accounts = [json.loads(line) for line in lines]
        if len(accounts) != 1:
            raise WorkerFailed(f"{self.side} worker: expected one storage account, found {len(accounts)}")
        return accounts[0]

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
