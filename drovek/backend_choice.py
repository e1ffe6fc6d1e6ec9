"""Which store a ``Queue`` opens: the backend named, else the one its URL names.

A ``db_url`` whose scheme names a server is taken for that server even
without ``backend=``, rather than quietly opening a local SQLite file; and
a backend given options it has no use for, or a URL of another backend, is
refused instead of ignoring them.
"""

SQLITE_DEFAULT_PATH = ".drovek/drovek.db"

_BACKEND_OF_SCHEME = {"postgresql": "postgres", "postgres": "postgres", "redis": "redis", "rediss": "redis"}

# Options that only some backends take, with the backends that take them.
_OPTION_BACKENDS = {"db_path": ("sqlite",), "schema": ("postgres",), "pool_size": ("postgres",)}


def choose_backend(db_path, options):
    """The backend the options select, and the keyword arguments of the
    native queue that opens it (``backend`` and, on SQLite, ``db_path``
    filled in). Raises ValueError for a backend and a URL that disagree, a
    URL that names no backend, or an option the backend does not take."""
    backend = options.get("backend")
    db_url = options.get("db_url")
    # Matched exactly, as the backend's name is: the servers' clients take
    # their schemes in small letters only.
    scheme = db_url.split("://", 1)[0] if isinstance(db_url, str) and "://" in db_url else None
    url_backend = _BACKEND_OF_SCHEME.get(scheme)
    if backend is None:
        if db_url is None:
            backend = "sqlite"
        elif url_backend is None:
            what = "db_url without a scheme" if scheme is None else f"db_url scheme '{scheme}'"
            raise ValueError(
                f"{what} names no backend: give backend=, or a URL starting with "
                "postgresql://, postgres://, redis:// or rediss://"
            )
        else:
            backend = url_backend
    # "postgresql" is the other name of "postgres"; a name the native queue
    # does not know is left to it to refuse, with its list of backends.
    canonical = "postgres" if backend == "postgresql" else backend
    known = canonical in ("sqlite", "postgres", "redis")
    # The URL itself is not quoted: it may hold a password.
    if known and db_url is not None and url_backend not in (None, canonical):
        raise ValueError(f"backend '{backend}' disagrees with db_url, whose scheme '{scheme}' names '{url_backend}'")
    if canonical == "sqlite" and db_url is not None:
        raise ValueError("backend 'sqlite' does not take db_url: it opens the file db_path names")
    given = dict(options, db_path=db_path)
    for option, takers in _OPTION_BACKENDS.items():
        if known and given.get(option) is not None and canonical not in takers:
            raise ValueError(f"backend '{backend}' does not take {option}: only {' and '.join(takers)} does")
    native = dict(options, backend=backend)
    if canonical == "sqlite" or db_path is not None:
        native["db_path"] = SQLITE_DEFAULT_PATH if db_path is None else db_path
    return canonical, native
