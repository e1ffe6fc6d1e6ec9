"""What the machine allows at best: plain SQLite writes of the very rows
drovek writes, by a small C++ program on a connection with the settings of
drovek's pool, and a bare Python loop calling a function that does nothing."""

import os
import subprocess
import time

from apps import DrovekSide

HERE = os.path.dirname(os.path.abspath(__file__))


def build_sqlite_floor(workdir):
    """Compiles the floor program; returns its path."""
    binary = os.path.join(workdir, "sqlite_floor")
    subprocess.run(
        ["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-o", binary,
         os.path.join(HERE, "sqlite_floor.cpp"), "-lsqlite3"],
        check=True,
    )
    return binary


def _file_with_one_job(db_path):
    """A file whose jobs table drovek created, holding one job drovek wrote."""
    side = DrovekSide(db_path)
    side.enqueue_noop()
    del side


def _run(binary, db_path, *args):
    _file_with_one_job(db_path)
    out = subprocess.run([binary, db_path, *map(str, args)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def single_insert_transactions(binary, db_path, count):
    """Transactions per second, one row each."""
    return _run(binary, db_path, "single", count)


def batched_inserts(binary, db_path, batches, size):
    """Rows per second, `size` rows per transaction in one multi-row insert."""
    return _run(binary, db_path, "batch", batches * size, size)


def _nothing():
    pass


def python_calls(count):
    """Calls per second of a function that does nothing."""
    call = _nothing
    started = time.perf_counter()
    for _ in range(count):
        call()
    return count / (time.perf_counter() - started)
