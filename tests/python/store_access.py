"""A test's way to a queue's storage on SQLite, PostgreSQL or Redis, beside the queue.

`Store.options` are the queue's constructor keyword arguments; `rows` and
`execute` read and write the tables directly, for stored state that no
queue method reads or sets. Statements are written once, with SQLite's "?"
placeholders, and translated here for PostgreSQL. Redis has no tables: the
helpers below (`snapshot`, `job_fields`, `set_job`, `place_job`,
`add_job_error`, `add_dead_letter`, `add_circuit_breaker`, `add_worker`, `set_worker`,
`lapse_lock`, `active_job_count`, `execution_claims`) do their work on
every backend, and a test that needs more SQL restricts its backends.
Child interpreters rebuild the same store from `to_json()`.
"""

import json
import sqlite3
import time
import urllib.parse

# Where a queue on Redis keeps its keys (see core/storage/redis/job_codec.hpp).
REDIS_PREFIX = "drovek:"
# The fixed keys that share their family's level with records: a name equal
# to one has its first byte escaped too (core/storage/redis/key_names.hpp).
REDIS_FIXED_LEVELS = {("archived", "all"), ("archived", "expiry"), ("cb", "all"), ("dlq", "all"),
                      ("periodic", "due")}
# A Redis record names its status; SQL stores the number, the index here.
STATUS_NAMES = ["Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"]


def redis_name(name):
    """A name as one level of a Redis key, escaped as the store escapes it."""
    return name.replace("%", "%25").replace(":", "%3A").replace("|", "%7C")


def redis_key(*parts):
    return REDIS_PREFIX + ":".join(redis_name(part) for part in parts)


def redis_record_key(family, name):
    level = redis_name(name)
    if (family, name) in REDIS_FIXED_LEVELS:
        level = f"%{ord(level[0]):02X}{level[1:]}"
    return f"{REDIS_PREFIX}{family}:{level}"


def pending_key(record):
    """The Redis pending set a job's record waits in: its namespace's own
    set of its queue, or the queue's set for a job without one."""
    namespace = record.get("namespace")
    if namespace is None:
        return redis_key("queue", record["queue"], "pending")
    return redis_key("queue", record["queue"], "pending", namespace)


class Store:
    def __init__(self, options, fresh=None):
        self.options = dict(options)
        self._fresh = fresh
        self._connection = None

    @classmethod
    def from_json(cls, text):
        return cls(json.loads(text))

    def to_json(self):
        return json.dumps(self.options)

    @property
    def backend(self):
        return self.options.get("backend", "sqlite")

    def options_with_url(self, **parameters):
        """The constructor arguments with `parameters` added to the PostgreSQL
        URL's query (libpq's connection parameters, such as application_name)."""
        parts = urllib.parse.urlsplit(self.options["db_url"])
        query = urllib.parse.parse_qsl(parts.query) + list(parameters.items())
        url = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query, quote_via=urllib.parse.quote)))
        return {**self.options, "db_url": url}

    def fresh(self):
        """Another empty store on the same backend, cleaned up with this one."""
        return self._fresh()

    def rows(self, sql, parameters=()):
        self._require_sql()
        if self.backend == "sqlite":
            connection = sqlite3.connect(self.options["db_path"], timeout=60)
            try:
                return connection.execute(sql, parameters).fetchall()
            finally:
                connection.close()
        cursor = self._postgres().execute(sql.replace("?", "%s"), parameters)
        return cursor.fetchall() if cursor.description is not None else []

    def execute(self, sql, parameters=()):
        """Runs one statement in a transaction of its own."""
        self._require_sql()
        if self.backend == "sqlite":
            connection = sqlite3.connect(self.options["db_path"], timeout=60)
            try:
                with connection:
                    connection.execute(sql, parameters)
            finally:
                connection.close()
            return
        self._postgres().execute(sql.replace("?", "%s"), parameters)

    def snapshot(self):
        """What any stored value would change: each table's row count, or
        each Redis key with its serialized value."""
        if self.backend == "redis":
            client = self.redis()
            return {key: client.dump(key) for key in client.scan_iter(count=1000)}
        if self.backend == "sqlite":
            tables = self.rows("SELECT name FROM sqlite_master WHERE type = 'table'")
        else:
            tables = self.rows("SELECT table_name FROM information_schema.tables WHERE table_schema = ?",
                               (self.options["schema"],))
        return {name: self.rows(f'SELECT COUNT(*) FROM "{name}"')[0][0] for (name,) in tables}

    def job_fields(self, job_id, *names):
        """Fields of an active job's stored record that no queue method reads."""
        if self.backend == "redis":
            record = json.loads(self.redis().get(redis_key("job", job_id)))
            return tuple(record[name] for name in names)
        [row] = self.rows(f"SELECT {', '.join(names)} FROM jobs WHERE id = ?", (job_id,))
        return tuple(row)

    def set_job(self, job_id, status=None, **fields):
        """Overwrites fields of a stored job where it stands, active or
        archived; `status` is the stored number (0 pending ... 5 cancelled).
        On Redis the job's status set and its namespace's count follow, and
        a job that leaves Pending leaves its queue's pending set, as a move
        of the job's own does."""
        if status is not None:
            fields = {"status": status, **fields}
        if self.backend != "redis":
            for table in ("jobs", "archived_jobs"):
                self._update(table, fields, "id", job_id)
            return
        client = self.redis()
        for place, status_sets in (("job", "jobs:status"), ("archived", "archived:status")):
            key = redis_record_key(place, job_id)
            text = client.get(key)
            if text is not None:
                break
        else:
            raise KeyError(job_id)
        record = json.loads(text)
        was = STATUS_NAMES.index(record["status"])
        record.update({name: list(value) if isinstance(value, bytes) else value for name, value in fields.items()})
        if status is not None:
            record["status"] = STATUS_NAMES[status]
        with client.pipeline(transaction=True) as moves:
            moves.set(key, json.dumps(record, separators=(",", ":")))
            # Bytes set here go inline: a byte key beside the record would win.
            for name in {"payload", "result"} & fields.keys():
                moves.delete(redis_key("job", job_id, name))
            if status is not None and status != was:
                moves.smove(f"{REDIS_PREFIX}{status_sets}:{was}", f"{REDIS_PREFIX}{status_sets}:{status}", job_id)
                if record.get("namespace") is not None:
                    counts = ("ns_jobs", record["namespace"], record["queue"])
                    moves.smove(redis_key(*counts, str(was)), redis_key(*counts, str(status)), job_id)
                if place == "job" and was == 0:
                    moves.zrem(pending_key(record), job_id)
            moves.execute()

    def place_job(self, job_id, new_id, created_at):
        """Gives a pending job the id and creation instant a case needs: the
        store chooses both. On Redis every index entry follows the id."""
        if self.backend != "redis":
            self.execute("UPDATE jobs SET id = ?, created_at = ? WHERE id = ?", (new_id, created_at, job_id))
            return
        client = self.redis()
        old_key, new_key = redis_key("job", job_id), redis_key("job", new_id)
        record = json.loads(client.get(old_key))
        assert record["status"] == "Pending" and not record["has_deps"], record
        record.update(id=new_id, created_at=created_at)
        everything = f"{REDIS_PREFIX}jobs:all".encode()
        with client.pipeline(transaction=True) as moves:
            moves.delete(old_key)
            moves.set(new_key, json.dumps(record, separators=(",", ":")))
            if client.exists(redis_key("job", job_id, "payload")):
                moves.rename(redis_key("job", job_id, "payload"), redis_key("job", new_id, "payload"))
            for index in client.scan_iter(match=f"{REDIS_PREFIX}*", count=1000):
                kind = client.type(index)
                if kind == b"set" and client.sismember(index, job_id):
                    moves.srem(index, job_id)
                    moves.sadd(index, new_id)
                elif kind == b"zset" and (score := client.zscore(index, job_id)) is not None:
                    moves.zrem(index, job_id)
                    moves.zadd(index, {new_id: -created_at if index == everything else score})
            moves.execute()

    def add_job_error(self, error_id, job_id, attempt, error, failed_at):
        """Records a failed attempt of a job, as a worker's failure does."""
        if self.backend == "redis":
            entry = {"id": error_id, "job_id": job_id, "attempt": attempt, "error": error, "failed_at": failed_at}
            self.redis().rpush(redis_key("job_errors", job_id), json.dumps(entry))
            return
        self.execute("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES (?, ?, ?, ?, ?)",
                     (error_id, job_id, attempt, error, failed_at))

    def add_dead_letter(self, **entry):
        """Stores a dead-letter entry, its fields named as the table's columns
        (all of them: Redis keeps every field in the record)."""
        if self.backend == "redis":
            record = dict(entry, payload=list(entry["payload"]))
            with self.redis().pipeline(transaction=True) as writes:
                writes.set(redis_record_key("dlq", entry["id"]), json.dumps(record))
                writes.zadd(f"{REDIS_PREFIX}dlq:all", {entry["id"]: entry["failed_at"]})
                writes.execute()
            return
        self._insert("dead_letter", entry)

    def add_circuit_breaker(self, **breaker):
        """Stores a breaker record, its fields named as the table's columns."""
        if self.backend == "redis":
            with self.redis().pipeline(transaction=True) as writes:
                writes.set(redis_record_key("cb", breaker["task_name"]), json.dumps(breaker))
                writes.sadd(f"{REDIS_PREFIX}cb:all", breaker["task_name"])
                writes.execute()
            return
        self._insert("circuit_breakers", breaker)

    def add_worker(self, **worker):
        """Stores a worker's registration, its fields named as the table's columns."""
        if self.backend == "redis":
            with self.redis().pipeline(transaction=True) as writes:
                writes.hset(redis_key("worker", worker["worker_id"]),
                            mapping={name: value for name, value in worker.items() if value is not None})
                writes.sadd(f"{REDIS_PREFIX}workers:all", worker["worker_id"])
                writes.execute()
            return
        self._insert("workers", worker)

    def set_worker(self, worker_id, **fields):
        """Overwrites fields of a registered worker, such as its last heartbeat."""
        if self.backend == "redis":
            self.redis().hset(redis_key("worker", worker_id), mapping=fields)
            return
        self._update("workers", fields, "worker_id", worker_id)

    def set_subscription_created_at(self, topic, name, created_at):
        """Dates a subscription's registration back, or forward."""
        if self.backend == "redis":
            key = redis_key("sub", topic, name)
            record = json.loads(self.redis().get(key))
            record["created_at"] = created_at
            self.redis().set(key, json.dumps(record, separators=(",", ":")))
            return
        self.execute("UPDATE topic_subscriptions SET created_at = ? WHERE topic = ? AND subscription_name = ?",
                     (created_at, topic, name))

    def lapse_lock(self, lock_name):
        """Makes a held lock's time run out, as if its holder had stopped
        extending it; a lock that is not held stays so."""
        expired = time.time_ns() // 1_000_000 - 1
        if self.backend == "redis":
            # In one step: a field set on a released lock would leave a half record behind.
            self.redis().eval("if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('HSET', KEYS[1], 'expires_at', "
                              "ARGV[1]) end", 1, redis_key("lock", lock_name), expired)
            return
        self._update("distributed_locks", {"expires_at": expired}, "lock_name", lock_name)

    def active_job_count(self):
        """How many jobs stand among the active ones, pending or running, or
        finished but not archived (SQL's jobs table)."""
        if self.backend == "redis":
            return self.redis().zcard(f"{REDIS_PREFIX}jobs:all")
        return self.rows("SELECT count(*) FROM jobs")[0][0]

    def execution_claims(self):
        """The ids of the jobs that hold an execution claim, sorted."""
        if self.backend == "redis":
            start = len(f"{REDIS_PREFIX}exec_claim:")
            keys = self.redis().scan_iter(match=f"{REDIS_PREFIX}exec_claim:*", count=1000)
            return sorted(urllib.parse.unquote(key.decode()[start:]) for key in keys)
        return sorted(job_id for (job_id,) in self.rows("SELECT job_id FROM execution_claims"))

    def add_execution_claim(self, job_id, worker_id, token, claimed_at):
        """Records an execution claim of the job for the worker, as a claim
        whose caller never saw its answer leaves it."""
        if self.backend == "redis":
            with self.redis().pipeline(transaction=True) as writes:
                writes.set(redis_key("exec_claim", job_id), f"{worker_id}:{token}")
                writes.zadd(f"{REDIS_PREFIX}exec_claims:by_time", {job_id: claimed_at})
                writes.sadd(redis_key("exec_claims", "owner", worker_id), job_id)
                writes.execute()
            return
        self._insert("execution_claims",
                     {"job_id": job_id, "worker_id": worker_id, "claimed_at": claimed_at, "claim_token": token})

    def task_log_namespaces(self, job_id):
        """(message, namespace) of each stored log line of the job, oldest first."""
        if self.backend == "redis":
            client = self.redis()
            lines = (json.loads(client.get(f"{REDIS_PREFIX}log:".encode() + line_id))
                     for line_id in client.zrange(redis_key("logs", "by_job", job_id), 0, -1))
            return [(line["message"], line["namespace"]) for line in lines]
        return [tuple(row) for row in self.rows("SELECT message, namespace FROM task_logs WHERE job_id = ? "
                                                "ORDER BY logged_at", (job_id,))]

    def live_jobs(self):
        """How many job records are stored among the active ones: unlike
        `active_job_count`, which reads the index, a record left behind by a
        broken move shows here too."""
        if self.backend == "redis":
            # job:{id}, not the keys beside it (job:{id}:awaiting, ...).
            return sum(1 for key in self.redis().scan_iter(match=f"{REDIS_PREFIX}job:*", count=1000)
                       if key.count(b":") == REDIS_PREFIX.count(":") + 1)
        return self.rows("SELECT count(*) FROM jobs")[0][0]

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def _insert(self, table, row):
        self.execute(f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", tuple(row.values()))

    def _update(self, table, fields, key_column, key):
        assignments = ", ".join(f"{name} = ?" for name in fields)
        self.execute(f"UPDATE {table} SET {assignments} WHERE {key_column} = ?", (*fields.values(), key))

    def redis(self):
        """The test's own client of the queue's Redis database."""
        if self._connection is None:
            import redis

            self._connection = redis.Redis.from_url(self.options["db_url"], socket_connect_timeout=10)
        return self._connection

    def _require_sql(self):
        if self.backend == "redis":
            raise TypeError("a Redis store has no tables: restrict the test to the SQL backends")

    def _postgres(self):
        # One connection for the store's life: PostgreSQL connections are
        # dear, and the tests poll. Its own application name keeps it out of
        # a test that ends the queue's connections.
        if self._connection is None:
            import psycopg

            self._connection = psycopg.connect(self.options["db_url"], autocommit=True, connect_timeout=10,
                                               application_name="drovek-test-store",
                                               options=f"-c search_path={self.options['schema']}")
        return self._connection
