"""What a worker process tells the harness, over a pipe it inherits.

Both queues run the same two tasks, defined here once: `noop`, which counts
its calls so the process can say when the last expected job has run, and
`stamp`, which reports the instant it started. Instants are
`time.monotonic()`, one clock for every process on the machine.
"""

import itertools
import json
import os
import sys
import threading
import time

REPORT_FD_ENV = "DROVEK_BENCH_REPORT_FD"
EXPECTED_ENV = "DROVEK_BENCH_EXPECTED"


def report(**fields):
    """Sends one message; a short write to a pipe is atomic across threads."""
    fd = int(os.environ[REPORT_FD_ENV])
    os.write(fd, (json.dumps(fields) + "\n").encode())


def peak_rss_kib():
    """The process's peak resident set so far, as the kernel counts it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


_expected = int(os.environ.get(EXPECTED_ENV, "0"))
# next() on a count is atomic under the interpreter lock, so worker threads
# need no lock of their own to number their calls.
_calls = itertools.count(1)


def noop():
    if next(_calls) == _expected:
        report(event="last_call", t=time.monotonic())


def stamp():
    report(event="start", t=time.monotonic())


def watch_for_stop(stop):
    """Calls `stop()` once the harness writes a line on stdin (or closes it),
    after reporting the peak memory of the run."""

    def wait():
        sys.stdin.readline()
        report(event="peak_rss", kib=peak_rss_kib())
        stop()

    threading.Thread(target=wait, name="bench-stop", daemon=True).start()
