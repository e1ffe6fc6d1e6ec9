"""The application each prefork child of the benchmark imports: the same
queue and tasks as its worker, on the worker's file."""

import os

import apps

# Only the worker's own store writes the account the harness reads.
os.environ.pop("DROVEK_STORAGE_STATS", None)
queue = apps.DrovekSide(os.environ[apps.PREFORK_DB_ENV]).queue
