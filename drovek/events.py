"""Job events the worker emits to listeners registered with ``Queue.on``."""

import enum


class EventType(enum.Enum):
    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"
