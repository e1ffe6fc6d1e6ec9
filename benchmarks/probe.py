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
CALLS_FILE_ENV = "DROVEK_BENCH_CALLS_FILE"
# The fixed work of one CPU-bound job: about 5 ms of one core here.
BURN_ITERATIONS = 65_000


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


# Tasks run by several processes at once (prefork children, huey's process
# workers) count their calls in a file every process appends one byte to:
# an append moves the file's end atomically, so exactly one call finds its
# byte at the expected position. Each process opens the file for itself;
# its threads share that one offset, so they take turns.
_calls_file = None
_calls_lock = threading.Lock()


def _count_shared_call():
    global _calls_file
    with _calls_lock:
        if _calls_file is None or _calls_file[0] != os.getpid():
            _calls_file = (os.getpid(), os.open(os.environ[CALLS_FILE_ENV], os.O_WRONLY | os.O_APPEND | os.O_CREAT))
        fd = _calls_file[1]
        os.write(fd, b"x")
        last = os.lseek(fd, 0, os.SEEK_CUR) == _expected
    if last:
        report(event="last_call", t=time.monotonic())


def counted_noop():
    _count_shared_call()


def burn():
    total = 0
    for i in range(BURN_ITERATIONS):
        total += i * i
    _count_shared_call()


def stamp():
    report(event="start", t=time.monotonic())


def fired():
    """A schedule fires on a second of the wall clock: reports the wall
    clock's instant as the body starts, and the job, whose key holds the
    second it fired for."""
    import drovek

    report(event="fire", t=time.time(), job=drovek.current_job().id)


# The steps of the fan-out/fan-in workflow: a source listing the items, one
# call per item that does nothing but hand its item back, and a gathering of
# those results.
def numbers(count):
    return list(range(count))


def echo(item):
    return item


def size(results):
    return len(results)


def watch_for_stop(stop, unbuffered=False):
    """Calls `stop()` once the harness writes a line on stdin (or closes it),
    after reporting the peak memory of the run. `unbuffered` reads the
    descriptor itself: a process forked while this thread waits in
    sys.stdin would wait forever for the stream's lock when it closes
    sys.stdin, as multiprocessing's children do."""

    def wait():
        if unbuffered:
            while (chunk := os.read(0, 4096)) and b"\n" not in chunk:
                pass
        else:
            sys.stdin.readline()
        report(event="peak_rss", kib=peak_rss_kib())
        stop()

    threading.Thread(target=wait, name="bench-stop", daemon=True).start()
