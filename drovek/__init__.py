"""drovek: a background job queue with a native core."""

import importlib.metadata

from drovek._drovek import Executor, PyJob, PyQueue, PyTaskConfig
from drovek.context import current_job
from drovek.events import EventType
from drovek.exceptions import TaskCancelledError
from drovek.middleware import Middleware
from drovek.queue import Queue
from drovek.task import Task

__version__ = importlib.metadata.version("drovek")

__all__ = [
    "EventType",
    "Executor",
    "Middleware",
    "PyJob",
    "PyQueue",
    "PyTaskConfig",
    "Queue",
    "Task",
    "TaskCancelledError",
    "current_job",
]
