"""The module surface: registration, classes, module functions, log bridge."""

import inspect
import logging
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from drovek import _drovek

REGISTERED = [
    "_init_core_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "PyQueue",
    "PyJob",
    "PyTaskConfig",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]


def test_registration_order_constant_and_docstring():
    assert _drovek.__all__ == REGISTERED
    assert _drovek.WORKER_PROTOCOL_VERSION == 1
    assert _drovek.__doc__ == ""
    for name in REGISTERED:
        assert hasattr(_drovek, name)


def test_the_init_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _drovek.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__drovek"]


def test_package_installs_the_module_inside_drovek():
    import drovek

    assert _drovek.__name__ == "drovek._drovek"
    assert drovek.PyQueue is _drovek.PyQueue and drovek.PyJob is _drovek.PyJob


@pytest.mark.parametrize(
    "name",
    ["PyJob", "PyResultSender", "PyJobPermit", "PyWorkflowRun", "PyWorkflowHandle", "PyWorkflowRunStatus",
     "PyWorkflowRunNode"],
)
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(_drovek, name)()


def test_class_names_and_docstrings():
    heap_type = 1 << 9
    classes = [getattr(_drovek, name) for name in REGISTERED[3:]]
    assert all(isinstance(cls, type) and cls.__bases__ == (object,) and cls.__flags__ & heap_type for cls in classes)
    assert _drovek.Executor.__module__ == "drovek._drovek"
    # The others have bare type names; help() and inspect read the module from here.
    assert [cls.__module__ for cls in classes] == ["drovek._drovek"] * len(classes)
    assert _drovek.PyJob.__qualname__ == "PyJob"
    assert _drovek.PyJob.__doc__ == "Python-visible handle to a queued job."
    assert _drovek.PyQueue.__doc__ == "The core queue engine exposed to Python."
    assert _drovek.PyWorkflowHandle.__doc__ == "Opaque handle returned from `PyQueue::submit_workflow`."
    assert _drovek.PyWorkflowRunStatus.__doc__ == "Snapshot of a workflow run's state and per-node status."
    assert _drovek.PyWorkflowRunNode.__doc__ == (
        "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
        "Includes compensation columns (added in 0.13.0) so the dashboard can show\n"
        "\"this node was compensated at ts, comp job xxx\" without an extra query.")
    assert str(inspect.signature(_drovek.PyWorkflowBuilder)) == "()"
    assert list(inspect.signature(_drovek.PyTaskConfig).parameters)[:2] == ["name", "max_retries"]


def test_queue_signature_and_method_docstrings():
    params = inspect.signature(_drovek.PyQueue).parameters
    assert len(params) == 20
    assert params["db_path"].default == ".drovek/drovek.db"
    assert params["auto_migrate"].default is True
    methods = [m for m in dir(_drovek.PyQueue) if not m.startswith("_")]
    assert methods, "PyQueue exposes no methods"
    for name in methods:
        method = getattr(_drovek.PyQueue, name)
        # A docstring whose signature line is malformed leaves the signature in __doc__.
        assert inspect.signature(method) is not None, name
        assert "--" not in method.__doc__.splitlines()[0], name


def test_reserved_setting_prefixes_is_a_fresh_list_each_call():
    first = _drovek.reserved_setting_prefixes()
    assert first == ["auth:", "contract:", "middleware:disabled:", "retention:", "drovek.webhooks", "webhook:",
                     "webhooks:"]
    first.clear()
    assert len(_drovek.reserved_setting_prefixes()) == 7


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def bridge_logger():
    """The bridge installed (twice), and a handler on the logger of target a::b::c."""
    from drovek import log_config

    assert _drovek._init_core_logging() is None
    log_config.configure()
    logger = logging.getLogger("drovek.bridge_test")
    handler = _Collect()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield logger, handler
    logger.removeHandler(handler)


def _emit(level, message, native=False, target="drovek::bridge_test"):
    _drovek._emit_core_log_for_tests(level, target, message, native)


def _wait_for(handler, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    while len(handler.records) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return handler.records


def test_log_bridge_levels_and_logger_names(bridge_logger):
    _, handler = bridge_logger
    for level in ["trace", "debug", "info", "warn", "error"]:
        _emit(level, f"{level} message")
    got = [(r.name, r.levelno, r.getMessage()) for r in handler.records]
    assert got == [
        ("drovek.bridge_test", logging.DEBUG, "debug message"),
        ("drovek.bridge_test", logging.INFO, "info message"),
        ("drovek.bridge_test", logging.WARNING, "warn message"),
        ("drovek.bridge_test", logging.ERROR, "error message"),
    ]


def test_log_bridge_message_is_not_a_format_string(bridge_logger):
    _, handler = bridge_logger
    _emit("info", "100% done %s %(x)s")
    assert [r.getMessage() for r in handler.records] == ["100% done %s %(x)s"]


def test_log_bridge_delivers_records_of_threads_without_the_interpreter_lock_in_order(bridge_logger):
    _, handler = bridge_logger
    _emit("trace", "never", native=True)
    _emit("info", "first", native=True)
    _emit("info", "second")
    _emit("info", "third", native=True)
    records = _wait_for(handler, 3)
    assert [r.getMessage() for r in records] == ["first", "second", "third"]


def test_log_bridge_follows_later_level_changes(bridge_logger):
    logger, handler = bridge_logger
    _emit("debug", "seen")
    logger.setLevel(logging.INFO)
    _emit("debug", "filtered")
    _emit("info", "kept")
    assert [r.getMessage() for r in handler.records] == ["seen", "kept"]


def _run_python(code, cwd):
    # Run outside the source tree, whose drovek/ has no built module in it.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60,
                          cwd=cwd)


def test_records_before_installation_are_dropped_and_exit_is_clean(tmp_path):
    result = _run_python(
        """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(name)s %(message)s")
        from drovek import _drovek
        _drovek._emit_core_log_for_tests("info", "drovek::early", "before", False)
        _drovek._init_core_logging()
        _drovek._emit_core_log_for_tests("info", "drovek::late", "after", True)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    # The record of the native thread is delivered at the latest when the
    # interpreter exits, and exiting does not hang on the delivery thread.
    assert result.stdout.splitlines() == ["drovek.late after"]


def test_a_forked_child_delivers_its_own_records_and_exits_cleanly(tmp_path):
    result = _run_python(
        """
        import logging, os, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(name)s %(message)s")
        from drovek import _drovek
        _drovek._init_core_logging()

        # A record of a thread holding the interpreter lock is delivered at
        # once, after those queued before it: nothing is left to write into
        # the buffer that the fork copies.
        def logged_before_fork(who):
            _drovek._emit_core_log_for_tests("info", f"drovek::{who}", "before fork", True)
            _drovek._emit_core_log_for_tests("info", f"drovek::{who}", "held", False)
            sys.stdout.flush()

        logged_before_fork("parent")
        pid = os.fork()
        if pid == 0:
            # A child that forks again, with a delivery of its own under way.
            logged_before_fork("child")
            pid = os.fork()
            if pid == 0:
                _drovek._emit_core_log_for_tests("info", "drovek::grandchild", "native", True)
                sys.exit(0)
            _drovek._emit_core_log_for_tests("info", "drovek::child", "after fork", True)
            _, status = os.waitpid(pid, 0)
            print("grandchild exit", os.waitstatus_to_exitcode(status))
            sys.exit(0)
        _drovek._emit_core_log_for_tests("info", "drovek::parent", "after fork", True)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status))
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == [
        "child exit 0", "drovek.child after fork", "drovek.child before fork", "drovek.child held",
        "drovek.grandchild native", "drovek.parent after fork", "drovek.parent before fork", "drovek.parent held",
        "grandchild exit 0"]


def test_the_packages_lines_carry_their_time_unless_the_application_has_them_logged(tmp_path):
    # A library caller that set up no logging: Python's last resort would
    # print the bare message. Once the application logs, its format rules.
    result = _run_python(
        """
        import logging, sys
        import drovek
        from drovek import _drovek
        _drovek._init_core_logging()
        _drovek._emit_core_log_for_tests("warn", "drovek::worker", "[drovek] worker keep-alive failed: x", False)
        _drovek._emit_core_log_for_tests("info", "drovek::worker", "below the last resort's level", False)
        logging.getLogger("other").warning("not the package's")
        logging.basicConfig(stream=sys.stdout, format="app %(name)s %(message)s")
        _drovek._emit_core_log_for_tests("error", "drovek::storage", "rollback failed after x", False)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    [ours, other] = result.stderr.splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING drovek.worker: "
                        r"\[drovek\] worker keep-alive failed: x", ours), ours
    assert other == "not the package's"
    assert result.stdout.splitlines() == ["app drovek.storage rollback failed after x"]


def test_a_broken_logging_module_is_an_internal_failure_outside_exception(tmp_path):
    result = _run_python(
        """
        import sys
        from drovek import _drovek
        sys.modules["logging"] = None
        try:
            _drovek._init_core_logging()
        except Exception as error:
            print("Exception", error)
        except BaseException as error:
            print(type(error).__name__, error)
        del sys.modules["logging"]
        print(_drovek._init_core_logging())
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "InternalError the log bridge cannot be installed: ModuleNotFoundError: import of logging halted; "
        "None in sys.modules",
        "None",
    ]
