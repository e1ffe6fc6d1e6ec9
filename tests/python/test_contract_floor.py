"""The storage contract floor read and written through the queue, on every backend."""

import pytest

from drovek import _drovek

NOT_A_LEVEL = (
    'config error: contract:min_sdk holds {}, which is not a contract level;              '
    "set it to a whole number to repair the floor"
)
FLOOR = "contract:min_sdk"


def _store(queue, value):
    # Texts set_min_contract never writes, as a hand edit or another build could leave them.
    if value is None:
        queue.delete_setting(FLOOR)
    else:
        queue.set_setting(FLOOR, value)


def _stored(queue):
    # min_contract() reads an absent floor and " 1 " as 1 too; only the
    # setting's text shows whether a write landed, or left the text it found.
    return queue.get_setting(FLOOR)


@pytest.mark.parametrize("stored, level", [(None, 1), (" 1 ", 1), ("+1", 1), ("0", 0), ("7", 7), ("4294967295", 4294967295)])
def test_min_contract_reads_the_stored_level(store, stored, level):
    queue = _drovek.PyQueue(**store.options)
    _store(queue, stored)
    assert queue.min_contract() == level


@pytest.mark.parametrize("stored, quoted", [("-1", '"-1"'), ("1.0", '"1.0"'), ("one", '"one"'), ("", '""'),
                                            ("4294967296", '"4294967296"'), (' "1"\n', '" \\"1\\"\\n"')])
def test_min_contract_refuses_what_is_not_a_level(store, stored, quoted):
    queue = _drovek.PyQueue(**store.options)
    _store(queue, stored)
    with pytest.raises(RuntimeError) as raised:
        queue.min_contract()
    assert str(raised.value) == NOT_A_LEVEL.format(quoted)


def test_set_min_contract_writes_only_the_level_this_build_speaks(store):
    queue = _drovek.PyQueue(**store.options)
    assert queue.set_min_contract(1) is None
    assert _stored(queue) == "1"

    _store(queue, " 1 ")
    refusals = {
        0: "config error: cannot require contract 0: 1 is the oldest level any build speaks, so a lower floor admits "
           "nothing extra and only obscures the dial",
        2: "config error: cannot require contract 2: this build speaks contract 1, so the write would lock it out of "
           "its own storage",
    }
    for level, message in refusals.items():
        with pytest.raises(ValueError) as raised:
            queue.set_min_contract(level=level)
        assert str(raised.value) == message
    with pytest.raises(OverflowError):
        queue.set_min_contract(-1)
    with pytest.raises(OverflowError):
        queue.set_min_contract(2**32)
    assert _stored(queue) == " 1 "
