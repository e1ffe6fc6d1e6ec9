"""A test's way to a queue's storage on SQLite or PostgreSQL, beside the queue.

`Store.options` are the queue's constructor keyword arguments; `rows` and
`execute` read and write the tables directly, for stored state that no
queue method reads or sets. Statements are written once, with SQLite's "?"
placeholders, and translated here for PostgreSQL. Child interpreters rebuild
the same store from `to_json()`.
"""

import json
import sqlite3
import urllib.parse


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
