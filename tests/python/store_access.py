"""A test's way to a queue's storage on SQLite, PostgreSQL or Redis, beside the queue.

`Store.options` are the queue's constructor keyword arguments; `rows` and
`execute` read and write the tables directly, for stored state that no
queue method reads or sets. Statements are written once, with SQLite's "?"
placeholders, and translated here for PostgreSQL. The few reads and writes
that tests on every backend need (execution claims, live jobs, a job's
errors, a worker's heartbeat) have a method each, which on Redis goes to
the keys. Child interpreters rebuild the same store from `to_json()`.
"""

import json
import sqlite3
import urllib.parse


# The prefix of every key of a queue on Redis.
REDIS_PREFIX = "drovek:"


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
        if self.backend == "sqlite":
            connection = sqlite3.connect(self.options["db_path"], timeout=60)
            try:
                with connection:
                    connection.execute(sql, parameters)
            finally:
                connection.close()
            return
        self._postgres().execute(sql.replace("?", "%s"), parameters)

    def execution_claims(self):
        """How many execution claims are held."""
        if self.backend == "redis":
            return len(list(self.redis().scan_iter(match=f"{REDIS_PREFIX}exec_claim:*", count=1000)))
        return self.rows("SELECT count(*) FROM execution_claims")[0][0]

    def live_jobs(self):
        """How many jobs are stored as not yet finished: a finished job left
        among them, or a stray one, shows only here."""
        if self.backend == "redis":
            # job:{id}, not the keys beside it (job:{id}:awaiting, ...).
            return sum(1 for key in self.redis().scan_iter(match=f"{REDIS_PREFIX}job:*", count=1000)
                       if key.count(b":") == REDIS_PREFIX.count(":") + 1)
        return self.rows("SELECT count(*) FROM jobs")[0][0]

    def job_errors(self, job_id):
        """The errors of the job's failed attempts, oldest first."""
        if self.backend == "redis":
            entries = self.redis().lrange(f"{REDIS_PREFIX}job_errors:{job_id}", 0, -1)
            return [json.loads(entry)["error"] for entry in entries]
        return [error for (error,) in self.rows("SELECT error FROM job_errors WHERE job_id = ? ORDER BY attempt",
                                                (job_id,))]

    def set_heartbeat(self, worker_id, at_ms):
        """Dates the worker's last heartbeat to `at_ms`."""
        if self.backend == "redis":
            self.redis().hset(f"{REDIS_PREFIX}worker:{worker_id}", "last_heartbeat", str(at_ms))
            return
        self.execute("UPDATE workers SET last_heartbeat = ? WHERE worker_id = ?", (at_ms, worker_id))

    def redis(self):
        """The test's own client of the queue's Redis database."""
        if self._connection is None:
            import redis

            self._connection = redis.Redis.from_url(self.options["db_url"], socket_connect_timeout=10)
        return self._connection

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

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
