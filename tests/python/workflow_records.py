"""Workflow runs and nodes written and read beside a queue's workflow store,
on every backend: the cases of the node and run operations need runs in
states and nodes in statuses that no queue method makes directly.

SQL stores keep them in workflow_runs and workflow_nodes; Redis in hashes
of the same fields under wf:, with the sets the store reads through (see
core/workflows/redis/keys.hpp)."""

import json
import uuid

import pytest

from drovek import _drovek
from store_access import redis_key

RUN_COLUMNS = ["id", "definition_id", "state", "started_at", "completed_at", "error", "parent_run_id",
               "parent_node_name", "created_at", "namespace"]
NODE_COLUMNS = ["id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count", "started_at",
                "completed_at", "error", "compensation_job_id", "compensation_started_at",
                "compensation_completed_at", "compensation_error"]
INTEGER_FIELDS = {"started_at", "completed_at", "created_at", "fan_out_count", "compensation_started_at",
                  "compensation_completed_at"}


@pytest.fixture
def queue(store):
    """The native queue on the test's store (a fixture the workflow test modules import)."""
    return _drovek.PyQueue(**store.options)


@pytest.fixture
def records(store, queue):
    return WorkflowRecords(store, queue)


class WorkflowRecords:
    def __init__(self, store, queue):
        self.store = store
        self.queue = queue
        # The workflow tables exist from the queue's migration on.
        queue.migrate()
        self._created = 0

    def add_run(self, state="running", parent=None, namespace=None):
        """A run in `state`; returns its id."""
        self._created += 1
        run = {"id": str(uuid.uuid4()), "definition_id": "definition", "state": state,
               "created_at": 1_700_000_000_000 + self._created, "parent_run_id": parent, "namespace": namespace}
        if self.store.backend != "redis":
            self._insert("workflow_runs", run)
            return run["id"]
        client = self.store.redis()
        with client.pipeline(transaction=True) as writes:
            writes.hset(self._key("run", run["id"]), mapping=_present(run))
            for index in (("runs", "all"), ("runs", "by_def", run["definition_id"]), ("runs", "by_state", state)):
                writes.zadd(self._key(*index), {run["id"]: run["created_at"]})
            if parent is not None:
                writes.sadd(self._key("children", parent), run["id"])
            writes.execute()
        return run["id"]

    def add_node(self, run_id, name, status="pending", job_id=None):
        node = {"id": str(uuid.uuid4()), "run_id": run_id, "node_name": name, "status": status, "job_id": job_id}
        if self.store.backend != "redis":
            self._insert("workflow_nodes", node)
            return
        client = self.store.redis()
        with client.pipeline(transaction=True) as writes:
            writes.hset(self._key("node", run_id, name), mapping=_present(node))
            writes.sadd(self._key("run_nodes", run_id), name)
            writes.execute()

    def add_step(self, run_id, name, status="pending"):
        """A node with a job of its own, which names it; returns the job id."""
        job = self.queue.enqueue("step", b"", metadata=job_metadata(run_id, name))
        self.add_node(run_id, name, status, job.id)
        return job.id

    def run(self, run_id):
        """The stored run's fields, None for those it lacks; None when there is no run."""
        if self.store.backend != "redis":
            rows = self.store.rows(f"SELECT {', '.join(RUN_COLUMNS)} FROM workflow_runs WHERE id = ?", (run_id,))
            return dict(zip(RUN_COLUMNS, rows[0])) if rows else None
        return self._read(self._key("run", run_id), RUN_COLUMNS)

    def node(self, run_id, name):
        if self.store.backend != "redis":
            rows = self.store.rows(f"SELECT {', '.join(NODE_COLUMNS)} FROM workflow_nodes WHERE run_id = ? "
                                   "AND node_name = ?", (run_id, name))
            return dict(zip(NODE_COLUMNS, rows[0])) if rows else None
        return self._read(self._key("node", run_id, name), NODE_COLUMNS)

    def node_names(self, run_id):
        if self.store.backend != "redis":
            return sorted(name for (name,) in self.store.rows("SELECT node_name FROM workflow_nodes WHERE run_id = ?",
                                                              (run_id,)))
        return sorted(name.decode() for name in self.store.redis().smembers(self._key("run_nodes", run_id)))

    def _insert(self, table, row):
        row = _present(row)
        self.store.execute(f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})",
                           tuple(row.values()))

    def _read(self, key, columns):
        fields = {name.decode(): value.decode() for name, value in self.store.redis().hgetall(key).items()}
        if not fields:
            return None
        return {name: (int(fields[name]) if name in INTEGER_FIELDS else fields[name]) if name in fields else None
                for name in columns}

    @staticmethod
    def _key(*parts):
        return redis_key("wf", *parts)


def job_metadata(run_id, node_name):
    return json.dumps({"workflow_node_name": node_name, "workflow_run_id": run_id}, separators=(",", ":"))


def _present(row):
    return {name: value for name, value in row.items() if value is not None}
