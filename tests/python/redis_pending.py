"""Operations whose Redis store is not built yet refuse there by name, with
the storage error "<operation> is not available on the redis backend yet".

A test of such an operation expects that refusal on Redis instead of
leaving the backend out: once the store is built the refusal stops, the
test fails on Redis, and the expectation is dropped for the full test.
"""

import contextlib
import functools
import re

import pytest


def not_on_redis_yet(operation):
    """A `pytest.raises` context for the refusal of `operation`, whole."""
    text = f"storage error: {operation} is not available on the redis backend yet"
    return pytest.raises(RuntimeError, match=f"^{re.escape(text)}$")


def refused_on_redis(store, operation):
    """The refusal of `operation` on a Redis store, nothing on the others."""
    return not_on_redis_yet(operation) if store.backend == "redis" else contextlib.nullcontext()


def stops_on_redis(operation):
    """Decorates a test taking the `store` fixture by name: on Redis it must
    end at the refusal of `operation`; elsewhere it runs as written."""

    def decorate(test):
        @functools.wraps(test)
        def run(*args, **kwargs):
            if kwargs["store"].backend != "redis":
                return test(*args, **kwargs)
            with not_on_redis_yet(operation):
                test(*args, **kwargs)
            return None

        return run

    return decorate
