"""PyWorkflowBuilder: steps, the graph's refusals and the serialized pair."""

import json

import pytest

from drovek import _drovek


def _diamond():
    builder = _drovek.PyWorkflowBuilder()
    builder.add_step("extract", "t.extract")
    builder.add_step("left", "t.left", after=["extract"], queue="q1", max_retries=5, timeout_ms=2**40, priority=-3)
    builder.add_step("right", "t.right", after=("extract",), args_template="[1]", kwargs_template='{"k":2}',
                     fan_out="f", fan_in="g", condition="c")
    builder.add_step("join", "t.join", after=["left", "right"])
    return builder


def test_serialize_gives_the_graph_json_and_the_step_map():
    builder = _diamond()
    assert builder.step_count() == 4
    names = builder.step_names()
    assert names == ["extract", "left", "right", "join"]
    names.append("other")
    assert builder.step_names() == ["extract", "left", "right", "join"]

    dag_bytes, step_metadata = builder.serialize()
    assert isinstance(dag_bytes, bytes) and isinstance(step_metadata, str)
    graph = json.loads(dag_bytes)
    assert [node["name"] for node in graph["nodes"]] == names[:4]
    assert [(edge["from"], edge["to"], edge["weight"], edge.get("label")) for edge in graph["edges"]] == [
        ("extract", "left", 1.0, None), ("extract", "right", 1.0, None),
        ("left", "join", 1.0, None), ("right", "join", 1.0, None)]
    # Compact, absent settings left out.
    assert " " not in step_metadata
    assert json.loads(step_metadata) == {
        "extract": {"task_name": "t.extract"},
        "left": {"task_name": "t.left", "queue": "q1", "max_retries": 5, "timeout_ms": 2**40, "priority": -3},
        "right": {"task_name": "t.right", "args_template": "[1]", "kwargs_template": '{"k":2}', "fan_out": "f",
                  "fan_in": "g", "condition": "c"},
        "join": {"task_name": "t.join"},
    }
    assert builder.serialize() == (dag_bytes, step_metadata)


def test_an_empty_builder_serializes_an_empty_graph():
    dag_bytes, step_metadata = _drovek.PyWorkflowBuilder().serialize()
    assert json.loads(dag_bytes) == {"nodes": [], "edges": []}
    assert step_metadata == "{}"


@pytest.mark.parametrize(
    "name, after, message",
    [
        ("extract", None, "add_node failed: Duplicate node: extract"),
        ("load", ["extract", "missing"], "add_edge failed: Node not found: missing"),
        ("load", ["load"], "add_edge failed: Cycle detected: Edge load -> load would create a cycle: load"),
    ],
)
def test_graph_refusals_raise_value_error_and_add_no_step(name, after, message):
    builder = _drovek.PyWorkflowBuilder()
    builder.add_step("extract", "t")
    with pytest.raises(ValueError) as raised:
        builder.add_step(name, "t", after=after)
    assert str(raised.value) == message
    assert builder.step_names() == ["extract"]
    assert json.loads(builder.serialize()[1]) == {"extract": {"task_name": "t"}}
    # The graph keeps the node whose edges were refused: the name stays taken.
    with pytest.raises(ValueError, match=f"^add_node failed: Duplicate node: {name}$"):
        builder.add_step(name, "t")


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"after": "extract"}, TypeError),
        ({"after": [1]}, TypeError),
        ({"max_retries": 2**31}, OverflowError),
        ({"timeout_ms": 2**63}, OverflowError),
        ({"queue": 3}, TypeError),
    ],
)
def test_bad_arguments_change_nothing(arguments, error):
    builder = _drovek.PyWorkflowBuilder()
    builder.add_step("extract", "t")
    with pytest.raises(error):
        builder.add_step("load", "t", **arguments)
    assert builder.step_names() == ["extract"]
    builder.add_step("load", "t", after=["extract"])
    assert builder.step_count() == 2
