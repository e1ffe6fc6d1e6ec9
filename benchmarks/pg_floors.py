"""What the server allows at best for enqueueing: the row drovek wrote into
its jobs table, written again through psycopg with nothing around it but
the transaction. Each statement is prepared on the server and runs in
autocommit, so one round trip is one whole transaction. The statements use
the server's own $n placeholders through a raw cursor: psycopg's parsing of
its %s placeholders, redone per call for a statement as long as a 100-row
insert, would otherwise take most of the time."""

import time

import psycopg

from pg_apps import DrovekPgSide, admin_connection


def _template(schema):
    """Drovek's row for one no-op job, as (columns, values), the row itself
    removed so the table starts empty. Columns left NULL are left out of
    the insert, as drovek leaves them out."""
    side = DrovekPgSide(schema)
    try:
        side.enqueue_noop()
    finally:
        side.close()
    with admin_connection() as db:
        cursor = db.execute(f'SELECT * FROM "{schema}".jobs')
        row = cursor.fetchone()
        names = [column.name for column in cursor.description]
        db.execute(f'DELETE FROM "{schema}".jobs')
    kept = [(name, value) for name, value in zip(names, row) if value is not None]
    return [name for name, _ in kept], [value for _, value in kept]


def _rows(columns, values, count):
    """`count` copies of the template, each with an id of its own of the
    template's length, in ascending order as drovek's time-ordered ids are."""
    at = columns.index("id")
    stem = values[at][:-12]
    for n in range(count):
        row = list(values)
        row[at] = f"{stem}{n:012x}"
        yield row


def _insert(schema, columns, rows_per_statement):
    width = len(columns)
    tuples = (
        "(" + ", ".join(f"${row * width + n + 1}" for n in range(width)) + ")" for row in range(rows_per_statement)
    )
    quoted = ", ".join(f'"{name}"' for name in columns)
    return f'INSERT INTO "{schema}".jobs ({quoted}) VALUES ' + ", ".join(tuples)


def single_insert_transactions(schema, count):
    """Transactions per second, one row each."""
    columns, values = _template(schema)
    sql = _insert(schema, columns, 1)
    rows = list(_rows(columns, values, count + 1))
    with admin_connection() as db:
        cursor = psycopg.RawCursor(db)
        cursor.execute(sql, rows[0], prepare=True)  # prepared before the clock runs
        started = time.perf_counter()
        for row in rows[1:]:
            cursor.execute(sql, row, prepare=True)
        return count / (time.perf_counter() - started)


def batched_inserts(schema, batches, size):
    """Rows per second, `size` rows per transaction in one multi-row insert."""
    columns, values = _template(schema)
    sql = _insert(schema, columns, size)
    rows = list(_rows(columns, values, (batches + 1) * size))
    params = [[value for row in rows[i : i + size] for value in row] for i in range(0, len(rows), size)]
    with admin_connection() as db:
        cursor = psycopg.RawCursor(db)
        cursor.execute(sql, params[0], prepare=True)
        started = time.perf_counter()
        for batch in params[1:]:
            cursor.execute(sql, batch, prepare=True)
        return batches * size / (time.perf_counter() - started)
