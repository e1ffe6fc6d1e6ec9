"""Redis databases that a test run, or the benchmark, empties for its own use,
without ever emptying one that holds anyone else's keys.

A queue on Redis keeps its keys under a fixed prefix, so runs are kept apart
by database, and a database is emptied before and after each use. One is
taken only while it is empty or marked as scratch: the mark, a key of its
own, goes in as the database is taken, so a database that a run left behind
when it was killed is recognised by the next one and emptied, while a
database holding the keys of an application that shares the server is
refused. Taking and giving back are each one script, so no key written
between the look and the flush is lost unseen.
"""

import urllib.parse

# Present in a database while a run uses it: every key there is a run's.
MARK = "drovek-test:scratch"

# Empties the database and marks it, when it is empty or already marked;
# otherwise leaves it as it is and answers how many keys it holds.
_TAKE = """
if redis.call('EXISTS', KEYS[1]) == 0 then
  local held = redis.call('DBSIZE')
  if held > 0 then return held end
end
redis.call('FLUSHDB')
redis.call('SET', KEYS[1], ARGV[1])
return 0
"""

# Empties the database, mark and all, when it is still marked.
_GIVE_BACK = """
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('FLUSHDB') end
return 0
"""


class ForeignKeys(Exception):
    """The database holds keys that no run wrote: it is left as it is."""


def refusal(where, held):
    return (f"Redis database {where} holds {held} key(s) that no drovek test or benchmark run wrote; "
            "the runs empty each database they use, so this one is left alone")


def is_free(client):
    """Whether taking the database would delete nobody else's keys."""
    return client.exists(MARK) == 1 or client.dbsize() == 0


def take(client, where, owner="drovek tests"):
    """Empties the client's database and marks it as scratch; raises
    ForeignKeys, deleting nothing, when it holds keys no run wrote."""
    held = client.eval(_TAKE, 1, MARK, owner)
    if held:
        raise ForeignKeys(refusal(where, held))


def give_back(client):
    """Empties the client's database, leaving it as it was found, when it is
    still marked as scratch."""
    client.eval(_GIVE_BACK, 1, MARK)


def server_of(url):
    """The host and port of a Redis URL, for messages: never its password."""
    parts = urllib.parse.urlsplit(url)
    return f"{parts.hostname}:{parts.port or 6379}"
