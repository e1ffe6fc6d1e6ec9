"""A write to an SQLite store that the operating system refuses names the file that refused it and the
system's reason, rather than SQLite's words alone ("disk I/O error", "attempt to write a readonly database").

The files are made immutable (chattr +i), which even root may not write; the -shm file is never made so: SQLite
maps it into memory, and a refused page of a mapping ends the process with SIGBUS.
"""

import os
import shutil
import subprocess
import sys

import pytest

from drovek import _drovek
from test_worker_support import child_env


def _chattr(flag, path):
    return subprocess.run(["chattr", flag, str(path)], capture_output=True, text=True)


@pytest.fixture
def immutable(tmp_path):
    """Makes a file immutable; every file so made is made writable again at the end, whatever happened."""
    if os.geteuid() != 0:
        pytest.skip("only root may make a file immutable (chattr +i)")
    if shutil.which("chattr") is None:
        pytest.skip("chattr is not installed")
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    made = _chattr("+i", probe)
    if made.returncode != 0:
        pytest.skip(f"this file system keeps no immutable flag: {made.stderr.strip()}")
    _chattr("-i", probe)

    flagged = []

    def make(path):
        flagged.append(path)
        assert _chattr("+i", path).returncode == 0

    try:
        yield make
    finally:
        for path in flagged:
            _chattr("-i", path)


def _store_with_a_job(path):
    """A store at `path` holding one job, made by a process of its own that has closed it since."""
    subprocess.run([sys.executable, "-P", "-c", "import sys; from drovek import _drovek; "
                    "_drovek.PyQueue(db_path=sys.argv[1]).enqueue('t', b'')", str(path)], env=child_env(), check=True)


def test_a_database_file_that_refuses_writes_is_named_with_the_reason(tmp_path, immutable):
    path = tmp_path / "jobs.db"
    _store_with_a_job(path)
    immutable(path)
    # SQLite opens a file it may not write read-only, and the queue's first
    # write, as it opens the store, is refused.
    with pytest.raises(RuntimeError) as raised:
        _drovek.PyQueue(db_path=str(path))
    assert str(raised.value) == (f"storage error: attempt to write a readonly database (code 8): the file {path} "
                                 f"refuses writes: Operation not permitted")


def test_a_log_file_that_refuses_writes_is_named_with_the_reason(tmp_path, immutable):
    path = tmp_path / "jobs.db"
    queue = _drovek.PyQueue(db_path=str(path))
    queue.enqueue("t", b"")
    log = tmp_path / "jobs.db-wal"
    assert log.exists()
    # Refused under a connection that holds it open already: SQLite keeps
    # no system error for that write.
    immutable(log)
    with pytest.raises(RuntimeError) as raised:
        queue.enqueue("t", b"")
    assert str(raised.value) == (f"storage error: disk I/O error (code 778): the file {log} refuses writes: "
                                 f"Operation not permitted")
