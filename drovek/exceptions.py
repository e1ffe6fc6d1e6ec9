"""Exceptions a task may raise to steer its job's outcome."""


class TaskCancelledError(Exception):
    """Raised by a task to end its job as cancelled instead of failed."""
