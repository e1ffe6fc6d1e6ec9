"""The store's key/value settings and its named locks, read back through the queue's own methods."""

import inspect
import multiprocessing

import pytest

from drovek import _drovek
from store_access import Store

INT64_MAX = 2**63 - 1


@pytest.fixture
def queue(store):
    return _drovek.PyQueue(**store.options)


@pytest.mark.parametrize("name, signature", [
    ("get_setting", "(self, /, key)"),
    ("set_setting", "(self, /, key, value)"),
    ("set_setting_if", "(self, /, key, expected, value)"),
    ("delete_setting", "(self, /, key)"),
    ("list_settings", "(self, /)"),
    ("acquire_lock", "(self, /, lock_name, owner_id, ttl_ms=30000)"),
    ("extend_lock", "(self, /, lock_name, owner_id, ttl_ms=30000)"),
    ("release_lock", "(self, /, lock_name, owner_id)"),
    ("get_lock_info", "(self, /, lock_name)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(_drovek.PyQueue, name))) == signature


def test_settings_round_trip_with_reserved_prefixes_like_any_key(queue):
    assert queue.get_setting("theme") is None
    assert queue.list_settings() == {}
    queue.set_setting("theme", "")
    assert queue.get_setting("theme") == ""
    queue.set_setting("theme", "dark")
    # Reserved prefixes are hidden by generic views, never by the store.
    for key in _drovek.reserved_setting_prefixes():
        queue.set_setting(key + "k", key)
    assert queue.list_settings() == {"theme": "dark",
                                     **{key + "k": key for key in _drovek.reserved_setting_prefixes()}}
    assert queue.delete_setting("contract:k") is True
    assert queue.delete_setting("contract:k") is False
    assert queue.delete_setting("never set") is False
    assert "contract:k" not in queue.list_settings()
    assert queue.get_setting("contract:k") is None


@pytest.mark.parametrize("stored, expected, written", [
    (None, None, True),
    ("a", None, False),
    ("", None, False),
    (None, "a", False),
    ("a", "b", False),
    ("a", "a", True),
    ("", "", True),
])
def test_set_setting_if_writes_only_from_the_expected_state(queue, stored, expected, written):
    if stored is not None:
        queue.set_setting("k", stored)
    assert queue.set_setting_if("k", expected, "new") is written
    assert queue.get_setting("k") == ("new" if written else stored)


def test_wrong_argument_types_store_nothing(queue):
    with pytest.raises(TypeError):
        queue.set_setting("k", 1)
    with pytest.raises(TypeError):
        queue.set_setting_if("k", None, b"v")
    with pytest.raises(TypeError):
        queue.acquire_lock("l", 7)
    assert queue.list_settings() == {}
    assert queue.get_lock_info("l") is None


def _cas_racer(store_json, index, rounds, barrier, results):
    queue = _drovek.PyQueue(**Store.from_json(store_json).options)
    barrier.wait()
    for key in range(rounds):
        # Everyone creates, then everyone updates from the one value created,
        # all having read it before anyone writes.
        created = queue.set_setting_if(f"k{key}", None, f"p{index}")
        barrier.wait()
        current = queue.get_setting(f"k{key}")
        barrier.wait()
        updated = queue.set_setting_if(f"k{key}", current, f"p{index}-2")
        results.put((key, index, created, updated))


def test_processes_racing_compare_and_set_have_one_winner_each_time(queue, store):
    processes, rounds = 2, 15
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(processes), context.Queue()
    racers = [context.Process(target=_cas_racer, args=(store.to_json(), i, rounds, barrier, results))
              for i in range(processes)]
    for racer in racers:
        racer.start()
    outcomes = [results.get(timeout=120) for _ in range(processes * rounds)]
    for racer in racers:
        racer.join(60)
        assert racer.exitcode == 0
    for key in range(rounds):
        mine = [outcome for outcome in outcomes if outcome[0] == key]
        creators = [index for _, index, created, _ in mine if created]
        updaters = [index for _, index, _, updated in mine if updated]
        assert len(creators) == 1 and len(updaters) == 1, mine
        assert queue.get_setting(f"k{key}") == f"p{updaters[0]}-2"


def test_lock_lifecycle(queue):
    assert queue.acquire_lock("l", "a", ttl_ms=60_000) is True
    assert queue.acquire_lock("l", "a") is False  # not even its owner: it extends instead
    assert queue.acquire_lock("l", "b") is False
    assert queue.extend_lock("l", "b") is False
    assert queue.release_lock("l", "b") is False
    info = queue.get_lock_info("l")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert (info["lock_name"], info["owner_id"]) == ("l", "a")
    assert info["expires_at"] - info["acquired_at"] == 60_000
    assert queue.extend_lock("l", "a", 120_000) is True
    assert queue.get_lock_info("l")["expires_at"] >= info["expires_at"] + 60_000
    assert queue.release_lock("l", "a") is True
    assert queue.release_lock("l", "a") is False
    assert queue.get_lock_info("l") is None
    assert queue.get_lock_info("never taken") is None


def test_lock_time_to_live(queue):
    for method in (queue.acquire_lock, queue.extend_lock):
        for ttl in (0, -1, -INT64_MAX - 1):
            with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
                method("l", "a", ttl)
    with pytest.raises(OverflowError):
        queue.acquire_lock("l", "a", INT64_MAX + 1)
    assert queue.get_lock_info("l") is None

    assert queue.acquire_lock("default", "a") is True
    info = queue.get_lock_info("default")
    assert info["expires_at"] - info["acquired_at"] == 30_000
    assert queue.acquire_lock("short", "a", 1) is True

    # Past the end of time the expiry saturates instead of wrapping into the
    # past, where the lock would be free to anyone at once.
    assert queue.acquire_lock("huge", "a", INT64_MAX) is True
    assert queue.get_lock_info("huge")["expires_at"] == INT64_MAX
    assert queue.acquire_lock("huge", "b") is False
    assert queue.extend_lock("huge", "a", INT64_MAX) is True
    assert queue.get_lock_info("huge")["expires_at"] == INT64_MAX
