"""What the package shows of itself: a task keeps its function's identity,
the queue's signature names its options, its docstrings name only files the
checkout has, the public classes are exported, its version is the installed
one."""

import importlib.metadata
import inspect
import os
import pathlib
import re

import pytest

import drovek
from drovek import _drovek
from test_worker_support import new_queue


def whoami(n: int) -> str:
    """Says which call it is."""
    return f"call {n}"


async def whoami_later(n: int) -> str:
    """Says which call it is, later."""
    return f"call {n}"


@pytest.mark.parametrize("function", [whoami, whoami_later])
@pytest.mark.parametrize("decorate", [lambda queue: queue.task, lambda queue: queue.task(name="who", priority=3)],
                         ids=["bare", "with settings"])
def test_a_task_keeps_its_functions_identity(sqlite_path, function, decorate):
    queue = new_queue(sqlite_path)
    task = decorate(queue)(function)
    assert isinstance(task, drovek.Task)
    assert (task.__name__, task.__qualname__, task.__module__, task.__doc__, task.__wrapped__) == (
        function.__name__, function.__qualname__, __name__, function.__doc__, function)
    assert inspect.signature(task) == inspect.signature(function)
    # Still the task it was.
    assert task._drovek_is_async == inspect.iscoroutinefunction(function)
    assert queue._tasks[task.name] is task
    assert task.delay(1).task_name == task.name


def test_a_functions_attributes_do_not_hide_the_tasks_own(sqlite_path):
    queue = new_queue(sqlite_path)

    def tagged():
        pass

    tagged.name, tagged.delay = "the function's name", "the function's delay"
    task = queue.task(tagged)
    assert task.name == f"{__name__}.{tagged.__qualname__}"
    assert task.delay().task_name == task.name


def test_the_queue_names_each_of_its_options_in_its_signature_and_docstring():
    parameters = inspect.signature(drovek.Queue).parameters
    native = inspect.signature(_drovek.PyQueue).parameters
    assert list(parameters)[:3] == ["db_path", "workers", "middleware"]
    assert set(parameters) - {"middleware"} == set(native)
    assert all(parameters[name].kind is inspect.Parameter.KEYWORD_ONLY for name in list(parameters)[3:])
    # The defaults are the native queue's, but where None leaves the choice to
    # the store: the SQLite default file, the URL's backend, PostgreSQL's
    # default schema.
    differing = {name: (parameters[name].default, native[name].default) for name in native
                 if parameters[name].default != native[name].default}
    assert differing == {"db_path": (None, ".drovek/drovek.db"), "backend": (None, "sqlite"),
                         "schema": (None, "drovek")}
    assert [name for name in native if f"``{name}``" not in drovek.Queue.__init__.__doc__] == []


def test_an_option_the_queue_does_not_take_is_refused(sqlite_path):
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        drovek.Queue(db_path=sqlite_path, bogus=1)


def test_executor_is_exported_with_the_other_public_classes():
    from drovek import Executor

    assert Executor is _drovek.Executor
    assert "Executor" in drovek.__all__


def test_the_queues_docstrings_name_only_files_the_checkout_has():
    checkout = pathlib.Path(__file__).resolve().parents[2]
    named = {(name, file) for name in dir(drovek.Queue) if not name.startswith("__")
             for file in re.findall(r"[\w./-]+\.md\b", getattr(drovek.Queue, name).__doc__ or "")}
    assert [(name, file) for name, file in sorted(named) if not (checkout / file).is_file()] == []


def test_the_version_is_the_installed_distributions_and_the_readme_names_it():
    assert drovek.__version__ == importlib.metadata.version("drovek")
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")
    upgrading = open(readme).read().split("\n## Upgrading from an earlier version\n", 1)[1].split("\n## ", 1)[0]
    assert f"This is drovek {drovek.__version__};" in upgrading


def test_the_task_class_and_each_task_setting_say_what_they_are():
    assert "@queue.task" in drovek.Task.__doc__
    fields = {name for name, value in vars(drovek.PyTaskConfig).items() if inspect.isdatadescriptor(value)
              and not name.startswith("__")}
    assert fields == set(inspect.signature(drovek.PyTaskConfig).parameters)
    assert sorted(name for name in fields if not getattr(drovek.PyTaskConfig, name).__doc__) == []
