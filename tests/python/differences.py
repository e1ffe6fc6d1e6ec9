"""Comparisons of large collections whose failures report at once.

Under CI, pytest explains a failed `==` between two collections with a full
difflib diff of both printed forms, whose cost grows with the square of
their length: minutes for two lists of a few hundred items. These reduce
both sides to what differs, so that the assertion compares small values and
its message names the items at fault."""

from collections import Counter


class _Missing:
    def __repr__(self):
        return "<missing>"


# The value shown for a key that one of two compared dicts lacks.
MISSING = _Missing()


def unshared(actual, expected):
    """The items that one of `actual` and `expected`, taken as multisets
    (their order is not compared), has more often than the other, with how
    many more times: ({item: n} extra in actual, {item: n} missing from it).
    ({}, {}) exactly when sorted(actual) == sorted(expected)."""
    actual, expected = Counter(actual), Counter(expected)
    return dict(actual - expected), dict(expected - actual)


def differing(actual, expected):
    """{key: (actual's value, expected's value)} for each key whose values
    differ, a key that one dict lacks having MISSING there; {} exactly when
    actual == expected."""
    return {key: (actual.get(key, MISSING), expected.get(key, MISSING))
            for key in actual.keys() | expected.keys()
            if key not in actual or key not in expected or actual[key] != expected[key]}
