"""Logging configuration of the package."""

import logging
import os
import sys

from drovek import _drovek

# The worker command's format; the package's own last resort writes the same.
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
# The worker command's level, for the prefork children it starts.
_CHILD_LEVEL_VARIABLE = "DROVEK_PREFORK_LOG_LEVEL"


def configure():
    """Route the native core's diagnostics into Python's logging module.

    Core records go to the logger named after their module path (for example
    ``drovek.scheduler.poller``); debug and more severe records pass.
    Calling it again does nothing.
    """
    _drovek._init_core_logging()


def log_to_stderr(level):
    """The worker command's log: every record of ``level`` (a name such as
    "INFO") or more severe, the application's included, goes to standard
    error with its time, level and logger, so that a worker's log reads on
    its own. Does nothing when logging is configured already."""
    logging.basicConfig(level=level, format=_FORMAT)


def hand_to_children(level):
    """Has the prefork children this process starts from now on log as
    ``log_to_stderr(level)`` makes it log: a child writes its task's records
    to the standard error it shares with the worker itself."""
    os.environ[_CHILD_LEVEL_VARIABLE] = level


def set_up_child():
    """A prefork child's log, set up before the application is imported, so
    that the application finds it as it finds the worker command's; without
    a level handed down, the application's import sets it up alone."""
    level = os.environ.pop(_CHILD_LEVEL_VARIABLE, None)
    if level is not None:
        log_to_stderr(level)


class _TimedLastResort(logging.Handler):
    """What the package's records fall back on when the application has set
    up no handler that would take them. Python's own last resort
    (``logging.lastResort``) would write the bare message, with no time,
    level or logger, and a line such as a failed keep-alive could not be
    told apart from a task's output. This one stands in for it on the
    ``drovek`` logger alone, with the same reach (records of its level and
    above) and the worker command's format. It steps aside for any handler
    on the record's way up, the application's included, and for a
    ``logging.lastResort`` set to None."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter(_FORMAT))

    def handle(self, record):
        resort = logging.lastResort
        if resort is None or record.levelno < resort.level or self._others_take(record):
            return False
        return super().handle(record)

    def _others_take(self, record):
        # Python counts a handler found on the way up whatever its level,
        # and uses its last resort only when it found none.
        logger = logging.getLogger(record.name)
        while logger is not None:
            if any(handler is not self for handler in logger.handlers):
                return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False

    def emit(self, record):
        # The stream of the moment, as Python's last resort writes to it.
        try:
            sys.stderr.write(self.format(record) + "\n")
            sys.stderr.flush()
        except Exception:  # noqa: BLE001 - logging's own way with a failed write
            self.handleError(record)


def _install_last_resort():
    package = logging.getLogger("drovek")
    if not any(isinstance(handler, _TimedLastResort) for handler in package.handlers):
        package.addHandler(_TimedLastResort())


_install_last_resort()
