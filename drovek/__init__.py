"""drovek: a background job queue with a native core."""

from importlib.metadata import version as _installed_version

from drovek import thread_forks as _thread_forks  # noqa: F401 - its fork hooks
from drovek._drovek import Executor, PyJob, PyQueue, PyTaskConfig
from drovek.backend_choice import StoreOpenError
from drovek.context import current_job
from drovek.events import EventType
from drovek.exceptions import TaskCancelledError
from drovek.middleware import Middleware
from drovek.queue import Queue
from drovek.task import Task

# The version of the installed distribution, so that a process says which
# one it runs (the README's upgrading section asks for it).
__version__ = _installed_version("drovek")

__all__ = [
    "EventType",
    "Executor",
    "Middleware",
    "PyJob",
    "PyQueue",
    "PyTaskConfig",
    "Queue",
    "StoreOpenError",
    "Task",
    "TaskCancelledError",
    "current_job",
]
