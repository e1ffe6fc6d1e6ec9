"""Which store a ``Queue`` opens: the backend named, else the one its URL names.

A ``db_url`` whose scheme names a server is taken for that server even
without ``backend=``, rather than quietly opening a local SQLite file; and
a backend given options it has no use for, or a URL of another backend, is
refused instead of ignoring them.
"""

import errno
import os
import re
import resource
import urllib.parse

SQLITE_DEFAULT_PATH = ".drovek/drovek.db"

# The schemes the core's clients read, as they read them: PostgreSQL's
# postgresql:// and postgres://, and Redis's redis:// and, for a Unix
# socket, unix:// and redis+unix://. A scheme's letter case carries no
# meaning in a URL, but those clients take small letters only, so the
# scheme is handed on in small letters.
_BACKEND_OF_SCHEME = {
    "postgresql": "postgres",
    "postgres": "postgres",
    "redis": "redis",
    "redis+unix": "redis",
    "unix": "redis",
}
_SCHEMES_TEXT = "postgresql://, postgres://, redis://, redis+unix:// or unix://"

# Schemes of a backend's server that its client cannot speak, with why.
_REFUSED_SCHEMES = {
    "rediss": "db_url scheme 'rediss' is Redis over TLS, which drovek does not support: "
              "give a redis:// URL, or a redis+unix:// one for a local socket",
}

# A URL's beginning, "scheme://". A db_path that starts so is taken for a
# URL given in the wrong place: as a path it would quietly make a folder
# named after the scheme in the working directory. SQLite's own URI file
# names pass: our "sqlite://" prefix and SQLite's "file:", both in small
# letters as the SQLite backend reads them.
_URL_START = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")
_SQLITE_URI_SCHEMES = ("sqlite", "file")

# Options that only some backends take, with the backends that take them.
_OPTION_BACKENDS = {"db_path": ("sqlite",), "schema": ("postgres",), "pool_size": ("postgres",)}

# A password in a "key=value" connection string, quoted or not.
_KEYWORD_PASSWORD = re.compile(r"\bpassword\s*=\s*('(?:[^'\\]|\\.)*'|\S*)")

_KIND = {"sqlite": "SQLite file", "postgres": "PostgreSQL", "redis": "Redis"}


class StoreConfigError(ValueError):
    """A queue's options name no store it can open: a backend and a URL that
    disagree, a URL of no backend or of one drovek cannot speak, an option
    the backend does not take. The message says which."""


class StoreOpenError(RuntimeError):
    """A queue's store could not be opened: a server that does not answer, a
    file that cannot be read or whose folder cannot be made, a store that
    needs a newer drovek. The message names the store, without its
    password, then the cause."""


def descriptor_shortage(message):
    """What the failure ``message`` of a store's open means when the
    operating system refused a file or a socket for want of a file
    descriptor, or "". Each backend passes the system's words on
    ("Too many open files"), which name no limit nor whose it is."""
    if os.strerror(errno.ENFILE) in message:
        return "; the system has no file descriptor left: its processes hold as many open files as it allows"
    if os.strerror(errno.EMFILE) in message:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        return (f"; this process has no file descriptor left: it holds as many open files and connections as "
                f"its limit allows ({limit}, RLIMIT_NOFILE)")
    return ""


def choose_backend(db_path, options):
    """The backend the options select, and the keyword arguments of the
    native queue that opens it (``backend`` and, on SQLite, ``db_path``
    filled in; a server's scheme in small letters). Raises StoreConfigError,
    a ValueError, for a backend and a URL that disagree, a URL that names no
    backend or one of a kind drovek cannot open, or an option the backend
    does not take."""
    if isinstance(db_path, str) and (url := _URL_START.match(db_path)) and url[1] not in _SQLITE_URI_SCHEMES:
        # The URL itself is not quoted: it may hold a password.
        raise StoreConfigError(f"db_path is a {url[1]}:// URL, not a SQLite file path: pass a server's URL as db_url=")
    backend = options.get("backend")
    db_url = options.get("db_url")
    scheme = db_url.split("://", 1)[0] if isinstance(db_url, str) and "://" in db_url else None
    if scheme is not None and scheme.lower() in _REFUSED_SCHEMES:
        raise StoreConfigError(_REFUSED_SCHEMES[scheme.lower()])
    url_backend = _BACKEND_OF_SCHEME.get(scheme.lower()) if scheme is not None else None
    if backend is None:
        if db_url is None:
            backend = "sqlite"
        elif url_backend is None:
            what = "db_url without a scheme" if scheme is None else f"db_url scheme '{scheme}'"
            raise StoreConfigError(f"{what} names no backend: give backend=, or a URL starting with {_SCHEMES_TEXT}")
        else:
            backend = url_backend
    # "postgresql" is the other name of "postgres"; a name the native queue
    # does not know is left to it to refuse, with its list of backends.
    canonical = "postgres" if backend == "postgresql" else backend
    known = canonical in ("sqlite", "postgres", "redis")
    # The URL itself is not quoted: it may hold a password.
    if known and db_url is not None and url_backend not in (None, canonical):
        raise StoreConfigError(f"backend '{backend}' disagrees with db_url, whose scheme '{scheme}' names '{url_backend}'")
    if canonical == "sqlite" and db_url is not None:
        raise StoreConfigError("backend 'sqlite' does not take db_url: it opens the file db_path names")
    given = dict(options, db_path=db_path)
    for option, takers in _OPTION_BACKENDS.items():
        if known and given.get(option) is not None and canonical not in takers:
            raise StoreConfigError(f"backend '{backend}' does not take {option}: only {' and '.join(takers)} does")
    native = dict(options, backend=backend)
    if url_backend is not None:
        native["db_url"] = scheme.lower() + db_url[len(scheme):]
    if canonical == "sqlite" or db_path is not None:
        native["db_path"] = SQLITE_DEFAULT_PATH if db_path is None else db_path
    return canonical, native


def describe_store(backend, native):
    """The store that ``native`` (as ``choose_backend`` made it) opens, for
    a log or an error: the SQLite file's absolute path, or the server's URL
    without its password, with the PostgreSQL schema or the Redis database."""
    if backend == "sqlite":
        return f"{_KIND[backend]} {os.path.abspath(sqlite_file_path(native['db_path']))}"
    if native.get("db_url") is None:
        return _KIND.get(backend, backend)
    url = without_password(native["db_url"])
    if backend == "postgres":
        return f"{_KIND[backend]} {url}, schema {native.get('schema') or 'drovek'}"
    if backend == "redis" and not _names_redis_database(url):
        return f"{_KIND[backend]} {url}, database 0"
    return f"{_KIND.get(backend, backend)} {url}"


def sqlite_file_path(db_path):
    """The file that a SQLite ``db_path`` names: the path itself, or the path
    of a URI file name ("sqlite://PATH" or "file:PATH", with an optional
    "//localhost" before the path and a query after it)."""
    if not isinstance(db_path, str):
        return db_path
    if db_path.startswith("sqlite://"):
        db_path = "file:" + db_path[len("sqlite://"):]
    if not db_path.startswith("file:"):
        return db_path
    path = re.split(r"[?#]", db_path[len("file:"):], maxsplit=1)[0]
    if path.startswith("//"):
        path = "/" + path[2:].partition("/")[2]
    return urllib.parse.unquote(path)


def without_password(url):
    """``url`` with no password: the user of its user information is kept,
    and a ``password`` parameter of its query (PostgreSQL takes one) goes,
    as does the password of a PostgreSQL "key=value" connection string."""
    scheme, separator, rest = url.partition("://")
    if not separator:
        return _KEYWORD_PASSWORD.sub("", url).strip()
    rest, question, query = rest.partition("?")
    # Everything up to the last "@" is user information, whatever else it
    # holds, so that a password with a "/" or "@" in it is not shown either.
    if "@" in rest:
        userinfo, _, rest = rest.rpartition("@")
        user = userinfo.split(":", 1)[0]
        rest = f"{user}@{rest}" if user else rest
    kept = [pair for pair in query.split("&") if pair and pair.split("=", 1)[0] != "password"]
    return f"{scheme}://{rest}" + (question + "&".join(kept) if kept else "")


def _names_redis_database(url):
    """Whether a Redis URL says which database: its path for TCP, its
    ``db`` parameter for a socket."""
    scheme, _, rest = url.partition("://")
    rest, _, query = rest.partition("?")
    if scheme == "redis":
        return rest.partition("/")[2] != ""
    return any(pair.startswith("db=") for pair in query.split("&"))
