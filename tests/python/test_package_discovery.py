"""What help(), inspect and dir() show a user of the package: every class
documented, every method with its parameters, every forwarded method listed."""

import inspect
import pydoc
import re

import pytest

import drovek
from drovek import _drovek
from test_worker_support import new_queue


def test_help_on_the_package_documents_its_classes():
    text = pydoc.plain(pydoc.render_doc(drovek))
    # Without a module on every class, pydoc gives up on the package and
    # prints a single line for it.
    assert "CLASSES" in text
    for heading in ("class PyQueue(builtins.object)", "class Queue(builtins.object)", "class PyJob(builtins.object)"):
        assert heading in text


@pytest.mark.parametrize("name, signature", [
    ("enqueue", "(task_name, payload, queue='default', priority=None, delay_seconds=None, max_retries=None, "
                "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, "
                "result_ttl=None)"),
    ("get_job", "(job_id)"),
    ("list_periodic", "()"),
    ("register_subscription", "(topic, subscription_name, task_name, queue='default', durable=True, "
                              "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, "
                              "mode='fanout')"),
    ("task", "(name=None, *, max_retries=None, timeout=None, priority=None, queue=None, retry_on=None, "
             "dont_retry_on=None, middleware=None, **settings)"),
    ("register_periodic", "(name, task, cron_expr, args=(), kwargs=None, queue=None, timezone=None)"),
    ("publish", "(topic, /, *args, publish_options=None, **kwargs)"),
])
def test_methods_of_a_queue_show_their_parameters(sqlite_path, name, signature):
    method = getattr(new_queue(sqlite_path), name)
    assert str(inspect.signature(method)) == signature
    assert f"{name}{signature}" in pydoc.plain(pydoc.render_doc(method))


def test_help_and_dir_of_a_queue_list_every_public_method_but_not_the_workflow_engines_steps(sqlite_path):
    queue = new_queue(sqlite_path)
    native = {name for name in dir(_drovek.PyQueue) if not name.startswith("_")}
    listed = set(dir(queue))
    text = pydoc.plain(pydoc.render_doc(drovek.Queue))
    hidden = native - listed
    # The engine's own steps on a run stay on the native object.
    assert {"set_workflow_node_compensated", "mark_workflow_node_result", "expand_fan_out",
            "submit_workflow"} <= hidden
    assert all(re.fullmatch(r"(set|mark|fail|skip)_workflow_\w+|\w*fan_out\w*|create_deferred_job|"
                            r"finalize_run_if_terminal|get_base_run_node_data|submit_workflow", name)
               for name in hidden), hidden
    assert all(not hasattr(queue, name) and hasattr(queue._inner, name) for name in hidden)
    # What an operator calls is the queue's own: help shows it with its
    # docstring, without a walk through the native class.
    assert {"stats", "retry_dead", "pause_queue", "list_workers", "resolve_workflow_gate",
            "get_workflow_run_status"} <= listed
    for name in native - hidden:
        assert name in vars(drovek.Queue), name
        summary = getattr(drovek.Queue, name).__doc__.strip().splitlines()[0]
        assert summary and summary in text, name
    for name in ("stats", "retry_dead", "pause_queue"):
        assert getattr(drovek.Queue, name).__doc__ == getattr(_drovek.PyQueue, name).__doc__
    assert {"task", "result", "run_worker", "register_periodic", "publish", "_inner"} <= listed
    assert all(hasattr(queue, name) for name in listed)


def test_a_method_of_a_queue_calls_the_native_one_with_its_arguments(sqlite_path):
    queue = new_queue(sqlite_path)
    job = queue.enqueue("t", b"", queue="q", priority=3)
    assert (queue.get_job(job_id=job.id).queue, queue.get_job(job.id).priority) == ("q", 3)
    assert queue.stats()["pending"] == 1
    with pytest.raises(TypeError):
        queue.get_job()
