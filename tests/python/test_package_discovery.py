"""What help(), inspect and dir() show a user of the package: every class
documented, every method with its parameters, every forwarded method listed."""

import inspect
import pydoc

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


def test_dir_of_a_queue_lists_the_native_methods_it_forwards(sqlite_path):
    queue = new_queue(sqlite_path)
    native = {name for name in dir(_drovek.PyQueue) if not name.startswith("_")}
    listed = set(dir(queue))
    assert native <= listed
    assert {"task", "result", "run_worker", "register_periodic", "publish", "_inner"} <= listed
    assert all(hasattr(queue, name) for name in listed)
