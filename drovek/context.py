"""Which queue and which job the running code belongs to.

The core reads ``_queue_ref`` to reach the package's queue object (payload
and result serializers, retry filters, middleware and events), and sets the
job context around each task call. A prefork child installs
``_job_reports``, through which the queue's progress and task-log calls
for the child's running job reach the pool.
"""

import contextvars
from types import SimpleNamespace

# The package queue that runs the worker in this interpreter, or None.
_queue_ref = None

# In a prefork child, what takes the running job's progress and task logs
# to the pool in place of the store: its ``update_progress(job_id,
# progress)`` and ``write_task_log(job_id, task_name, level, message,
# extra)`` answer whether they took the call. None elsewhere.
_job_reports = None

_current_job = contextvars.ContextVar("drovek_current_job", default=None)

# Called with the job's id as each task body of this interpreter ends (the
# worker's workflow tracker looks at that job soon after), or None.
_job_ended = None


def _set_context(job_id, task_name, retry_count, queue_name):
    _current_job.set(SimpleNamespace(id=job_id, task_name=task_name, retry_count=retry_count, queue_name=queue_name))


def _clear_context():
    job = _current_job.get()
    _current_job.set(None)
    if _job_ended is not None and job is not None:
        _job_ended(job.id)


def current_job():
    """The job whose task is running in this thread or coroutine, or None.

    It has the attributes ``id``, ``task_name``, ``retry_count`` and
    ``queue_name``.
    """
    return _current_job.get()
