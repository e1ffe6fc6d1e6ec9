"""What the machine allows at best: plain SQLite writes of the very rows
drovek writes, with the settings drovek's connections use, and a bare Python
loop calling a function that does nothing."""

import sqlite3
import time
import uuid

from apps import DrovekSide

# The settings every connection of drovek's SQLite pool is opened with.
POOL_PRAGMAS = (
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
)


def _jobs_table(db_path):
    """A connection on a file whose jobs table drovek created, the insert
    statement for it, and the values of a row drovek itself wrote there (its
    id aside), taken back out so the table starts empty."""
    side = DrovekSide(db_path)
    side.enqueue_noop()
    del side
    db = sqlite3.connect(db_path, isolation_level=None)
    for pragma in POOL_PRAGMAS:
        db.execute(pragma)
    cursor = db.execute("SELECT * FROM jobs")
    columns = [d[0] for d in cursor.description]
    template = list(cursor.fetchone())
    db.execute("DELETE FROM jobs")
    insert = f"INSERT INTO jobs ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"
    id_at = columns.index("id")
    # Ids rise like drovek's time-ordered ones, so the index grows at its end.
    high = uuid.UUID(template[id_at]).int >> 64 << 64

    def row(i):
        values = list(template)
        values[id_at] = str(uuid.UUID(int=high | i))
        return values

    return db, insert, row


def single_insert_transactions(db_path, count):
    """Transactions per second, one row each."""
    db, insert, row = _jobs_table(db_path)
    rows = [row(i) for i in range(count)]
    started = time.perf_counter()
    for values in rows:
        db.execute("BEGIN IMMEDIATE")
        db.execute(insert, values)
        db.execute("COMMIT")
    rate = count / (time.perf_counter() - started)
    db.close()
    return rate


def batched_inserts(db_path, batches, size):
    """Rows per second, `size` rows per transaction, written by one
    multi-row insert (the quickest plain way to write them)."""
    db, insert, row = _jobs_table(db_path)
    head, values = insert.split(" VALUES ")
    insert_many = f"{head} VALUES {', '.join([values] * size)}"
    chunks = [[v for i in range(size) for v in row(b * size + i)] for b in range(batches)]
    started = time.perf_counter()
    for chunk in chunks:
        db.execute("BEGIN IMMEDIATE")
        db.execute(insert_many, chunk)
        db.execute("COMMIT")
    rate = batches * size / (time.perf_counter() - started)
    db.close()
    return rate


def _nothing():
    pass


def python_calls(count):
    """Calls per second of a function that does nothing."""
    call = _nothing
    started = time.perf_counter()
    for _ in range(count):
        call()
    return count / (time.perf_counter() - started)
