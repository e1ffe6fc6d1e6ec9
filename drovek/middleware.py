"""Middleware: objects whose hooks the worker calls as jobs end.

Subclass and override the hooks you need. Each receives a context with the
attributes ``id``, ``task_name``, ``queue_name`` and ``retry_count``. A hook
that raises is logged as a warning and the next middleware still runs.
"""


class Middleware:
    def on_retry(self, ctx, exception, retry_count):
        """The job failed and will run again; ``retry_count`` is the failed attempt's count."""

    def on_dead_letter(self, ctx, exception):
        """The job failed for the last time and was moved to the dead letters."""

    def on_cancel(self, ctx):
        """The job ended as cancelled."""

    def on_timeout(self, ctx):
        """The job ran past its time-out (called before on_retry or on_dead_letter)."""
