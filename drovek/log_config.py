"""Logging configuration of the package."""

from drovek import _drovek


def configure():
    """Route the native core's diagnostics into Python's logging module.

    Core records go to the logger named after their module path (for example
    ``drovek_core.scheduler.poller``); debug and more severe records pass.
    Calling it again does nothing.
    """
    _drovek._init_core_logging()
