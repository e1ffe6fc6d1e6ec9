"""Logging configuration of the package."""

import logging

from drovek import _drovek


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
    logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
